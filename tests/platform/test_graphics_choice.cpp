/*
 * Checks when software rendering is preferred: only if the device directory offers no render or
 * card node and the user has set neither backend variable. Each row builds a temporary directory
 * and environment, calls preferSoftwareSceneGraph() once and puts the environment back before
 * comparing.
 */
#include "common/test_main.h"
#include "platform/graphics_choice.h"

#include <QFile>
#include <QTemporaryDir>

using namespace tegu;

class TestGraphicsChoice : public QObject {
    Q_OBJECT
private slots:
    void choice_data()
    {
        QTest::addColumn<QStringList>("nodes"); // null: the directory does not exist
        QTest::addColumn<QString>("variable");
        QTest::addColumn<bool>("software");
        QTest::newRow("no device directory") << QStringList() << QString() << true;
        // One empty name makes the list non-empty, so the directory is created, but the loop skips
        // the name and leaves it empty. An empty list creates no directory at all.
        QTest::newRow("empty device directory") << QStringList{QString()} << QString() << true;
        QTest::newRow("only unrelated entries") << QStringList{QStringLiteral("by-path")} << QString() << true;
        QTest::newRow("render node") << QStringList{QStringLiteral("renderD128")} << QString() << false;
        QTest::newRow("card node only") << QStringList{QStringLiteral("card0")} << QString() << false;
        QTest::newRow("user chose the backend") << QStringList() << QStringLiteral("QT_QUICK_BACKEND") << false;
        QTest::newRow("user chose the graphics API") << QStringList() << QStringLiteral("QSG_RHI_BACKEND") << false;
    }
    void choice()
    {
        QFETCH(QStringList, nodes);
        QFETCH(QString, variable);
        QFETCH(bool, software);
        // Both variables are cleared first, since a value from the surrounding session would
        // decide the result for every row.
        const QByteArray quick = qgetenv("QT_QUICK_BACKEND");
        const QByteArray rhi = qgetenv("QSG_RHI_BACKEND");
        qunsetenv("QT_QUICK_BACKEND");
        qunsetenv("QSG_RHI_BACKEND");
        if (!variable.isEmpty())
            qputenv(variable.toUtf8().constData(), "opengl");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString path = dir.filePath(QStringLiteral("dri"));
        if (!nodes.isEmpty()) {
            QVERIFY(QDir().mkpath(path));
            for (const QString& node : nodes)
                if (!node.isEmpty()) {
                    QFile file(path + QLatin1Char('/') + node);
                    QVERIFY(file.open(QIODevice::WriteOnly));
                }
        }
        // The result is kept and compared only after the variables are restored, because a failing
        // QCOMPARE returns at once.
        const bool chosen = preferSoftwareSceneGraph(path);

        qunsetenv("QT_QUICK_BACKEND");
        qunsetenv("QSG_RHI_BACKEND");
        // A null value means the variable was not set, whereas one set to an empty string is not
        // null and is put back.
        if (!quick.isNull())
            qputenv("QT_QUICK_BACKEND", quick);
        if (!rhi.isNull())
            qputenv("QSG_RHI_BACKEND", rhi);
        QCOMPARE(chosen, software);
    }
};

TEGU_TEST_MAIN(TestGraphicsChoice)
#include "test_graphics_choice.moc"
