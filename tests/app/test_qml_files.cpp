// Every QML file of the application compiles against the QML modules installed on this
// machine, the Qt implementations its dialogs fall back to included: a module the setup
// does not install fails here, not at the click that first loads the file.

#include "common/qt_warnings.h"
#include "common/test_main.h"

#include <QDirIterator>
#include <QFile>
#include <QLibraryInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSet>
#include <memory>

namespace {
// The application's QML files as the executable holds them (the shell's module sits at the
// resource root, the others under the standard prefix).
QStringList resourceFiles()
{
    QStringList files;
    for (const char* root : {":/Tegu", ":/qt/qml/Tegu"}) {
        QDirIterator it(QString::fromLatin1(root), {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
    }
    files.sort();
    return files;
}

QStringList sourceFiles()
{
    QStringList files;
    QDirIterator it(QStringLiteral(TEGU_SOURCE_DIR "/src"), {QStringLiteral("*.qml")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

QString waitReady(QQmlComponent& component)
{
    if (!QTest::qWaitFor([&] { return !component.isLoading(); }, 30000))
        return QStringLiteral("still loading");
    return component.isReady() ? QString() : component.errorString();
}

// Compiles the file; the errors, or an empty text when it is ready to be made.
QString compileErrors(QQmlEngine& engine, const QUrl& url)
{
    QQmlComponent component(&engine, url, QQmlComponent::PreferSynchronous);
    return waitReady(component);
}

// A singleton is reached through its module, which makes it.
QString singletonErrors(QQmlEngine& engine, const QString& resourcePath)
{
    QStringList parts = resourcePath.mid(resourcePath.indexOf(QLatin1String("/Tegu/")) + 1).split(QLatin1Char('/'));
    const QString type = parts.takeLast().chopped(4);
    QQmlComponent component(&engine);
    component.setData(("import QtQml\nimport " + parts.join(QLatin1Char('.')) + "\nQtObject { readonly property var probe: "
                       + type + " }")
                          .toUtf8(),
                      QUrl());
    QString errors = waitReady(component);
    if (!errors.isEmpty())
        return errors;
    std::unique_ptr<QObject> made(component.create());
    if (!made || made->property("probe").value<QObject*>() == nullptr)
        return component.errorString().isEmpty() ? QStringLiteral("not made") : component.errorString();
    return {};
}

bool isSingleton(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains("pragma Singleton");
}
} // namespace

class TestQmlFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    // Each source file is in the application, so the next test reaches all of them.
    void everySourceFileIsBuiltIn()
    {
        QSet<QString> built;
        for (const QString& path : resourceFiles())
            built << path.section(QLatin1Char('/'), -1);
        const QStringList sources = sourceFiles();
        QVERIFY(sources.size() > 50);
        for (const QString& path : sources)
            QVERIFY2(built.contains(path.section(QLatin1Char('/'), -1)), qPrintable(path));
    }

    void compiles_data()
    {
        QTest::addColumn<QUrl>("url");
        for (const QString& path : resourceFiles())
            QTest::newRow(qPrintable(path.mid(path.indexOf(QLatin1String("Tegu/"))))) << QUrl(QStringLiteral("qrc") + path);
    }
    void compiles()
    {
        QFETCH(QUrl, url);
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        const QString resource = QLatin1Char(':') + url.path();
        const QString errors = isSingleton(resource) ? singletonErrors(engine, resource) : compileErrors(engine, url);
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
    }

    // Without a desktop dialog service Qt shows its own QML dialogs, with modules of their own.
    void fallbackDialogsCompile_data()
    {
        QTest::addColumn<QString>("dialog");
        QSet<QString> used;
        static const QRegularExpression use(QStringLiteral("\\b(File|Folder|Message|Color|Font)Dialog\\s*\\{"));
        for (const QString& path : sourceFiles()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(file.readAll());
            if (!text.contains(QLatin1String("import QtQuick.Dialogs")))
                continue;
            for (auto it = use.globalMatch(text); it.hasNext();)
                used << it.next().captured(1) + QStringLiteral("Dialog");
        }
        QVERIFY(used.contains(QStringLiteral("FileDialog")));
        for (const QString& dialog : used)
            QTest::newRow(qPrintable(dialog)) << dialog;
    }
    void fallbackDialogsCompile()
    {
        QFETCH(QString, dialog);
        const QString path = QLibraryInfo::path(QLibraryInfo::QmlImportsPath)
            + QStringLiteral("/QtQuick/Dialogs/quickimpl/qml/") + dialog + QStringLiteral(".qml");
        QVERIFY2(QFile::exists(path), qPrintable(path));
        QQmlEngine engine;
        const QString errors = compileErrors(engine, QUrl::fromLocalFile(path));
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
    }
};

TEGU_TEST_GUI_MAIN(TestQmlFiles)
#include "test_qml_files.moc"
