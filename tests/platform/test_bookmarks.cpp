/*
 * Checks the bookmark functions against real folders in a temporary directory and against
 * hand-written byte strings. The rows expect a bookmark to be the UTF-8 bytes of an absolute,
 * cleaned path, which create() produces and resolve() turns back into a path with a stale flag.
 * Creating and accessing need an existing folder, while resolving looks only at the data. One
 * temporary directory serves the whole run, so the tests use different names inside it.
 */
#include "common/test_main.h"
#include "platform/bookmarks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

using namespace tegu;

class TestBookmarks : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Missing parents are created too, and a folder that already exists is fine.
    QString folder(const QString& name)
    {
        const QString path = m_dir.filePath(name);
        QDir().mkpath(path);
        return path;
    }

    QString file(const QString& name)
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write("x");
        return path;
    }

private Q_SLOTS:
    void createGivesTheFolderPath_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expected");
        // Symbolic links are resolved up front, so the expected paths hold whether or not create()
        // resolves them.
        const QString base = QDir(m_dir.path()).canonicalPath();
        // sub must exist for the dot components row, whose path goes into it and back out:
        // /skills/./sub/.. comes down to /skills.
        QDir().mkpath(base + "/skills/sub");
        QTest::newRow("plain") << base + "/skills" << base + "/skills";
        QTest::newRow("trailing slash") << base + "/skills/" << base + "/skills";
        QTest::newRow("dot components") << base + "/skills/./sub/.." << base + "/skills";
        QTest::newRow("unicode name") << folder(QStringLiteral("技能 folder")) << m_dir.filePath(QStringLiteral("技能 folder"));
    }
    void createGivesTheFolderPath()
    {
        QFETCH(QString, given);
        QFETCH(QString, expected);
        const auto made = bookmarks::create(given);
        QVERIFY(made);
        QCOMPARE(made.value(), expected.toUtf8());
        // The round trip shows that create() writes the very form that resolve() accepts as not
        // stale.
        const auto back = bookmarks::resolve(made.value());
        QVERIFY(back);
        QCOMPARE(back.value().path, expected);
        QVERIFY(!back.value().stale);
    }

    void createTakesRelativePathsFromTheCurrentFolder()
    {
        const QString base = folder(QStringLiteral("cwd"));
        folder(QStringLiteral("cwd/rel"));
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(base));
        const auto made = bookmarks::create(QStringLiteral("rel"));
        // The current folder belongs to the whole process. It is restored before the checks
        // because a failing QVERIFY returns at once and would leave later tests in the wrong
        // folder.
        QDir::setCurrent(before);
        QVERIFY(made);
        QCOMPARE(made.value(), (QDir(base).absolutePath() + "/rel").toUtf8());
    }

    void createFails_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("empty") << QString();
        QTest::newRow("missing") << m_dir.filePath(QStringLiteral("nowhere"));
        QTest::newRow("a file") << file(QStringLiteral("plain.txt"));
    }
    void createFails()
    {
        QFETCH(QString, path);
        const auto made = bookmarks::create(path);
        QVERIFY(!made);
        QVERIFY(!made.error().text.isEmpty());
        QVERIFY(!made.error().domain.isEmpty());
    }

    void resolveMarksOtherFormsStale_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("stale");
        QTest::newRow("clean") << QByteArray("/srv/skills") << "/srv/skills" << false;
        // The root ends in a slash yet is already in its clean form, so it must not be marked like
        // the row below.
        QTest::newRow("root") << QByteArray("/") << "/" << false;
        // The path comes back exactly as stored, slash included; only the flag reports that the
        // form is not the clean one.
        QTest::newRow("trailing slash") << QByteArray("/srv/skills/") << "/srv/skills/" << true;
        QTest::newRow("double slash") << QByteArray("/srv//skills") << "/srv//skills" << true;
        QTest::newRow("dot dot") << QByteArray("/srv/x/../skills") << "/srv/x/../skills" << true;
        // Resolving does not need the folder to exist: access decides that.
        QTest::newRow("missing folder") << QByteArray("/no/such/folder") << "/no/such/folder" << false;
    }
    void resolveMarksOtherFormsStale()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, path);
        QFETCH(bool, stale);
        const auto back = bookmarks::resolve(data);
        QVERIFY(back);
        QCOMPARE(back.value().path, path);
        QCOMPARE(back.value().stale, stale);
    }

    void resolveRejectsMalformedData_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("relative") << QByteArray("skills");
        QTest::newRow("not utf-8") << QByteArray("/srv/\xff\xfe");
        // 0xe6 opens a three-byte sequence, but only one more byte follows.
        QTest::newRow("cut utf-8") << QByteArray("/srv/\xe6\x8a");
        // The explicit length of 7 keeps the bytes after the NUL. Without it the array would end
        // at "/srv", which is well-formed.
        QTest::newRow("nul inside") << QByteArray("/srv\0/x", 7);
    }
    void resolveRejectsMalformedData()
    {
        QFETCH(QByteArray, data);
        const auto back = bookmarks::resolve(data);
        QVERIFY(!back);
        QVERIFY(!back.error().text.isEmpty());
    }

    void accessNeedsAnExistingFolder()
    {
        const QString dir = folder(QStringLiteral("access"));
        QVERIFY(bookmarks::startAccessing(dir));
        bookmarks::stopAccessing(dir);
        QVERIFY(!bookmarks::startAccessing(QString()));
        QVERIFY(!bookmarks::startAccessing(m_dir.filePath(QStringLiteral("gone"))));
        QVERIFY(!bookmarks::startAccessing(file(QStringLiteral("access.txt"))));
        // Rights matter only where they are enforced (not for the superuser).
        if (::geteuid() != 0) {
            const QString locked = folder(QStringLiteral("locked"));
            // Leaves the owner write permission only, so the folder exists but can be neither
            // listed nor entered.
            QVERIFY(QFile::setPermissions(locked, QFileDevice::WriteOwner));
            QVERIFY(!bookmarks::startAccessing(locked));
            // Gives the rights back so that removing the temporary directory can look inside this
            // folder again.
            QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
    }
};

TEGU_TEST_MAIN(TestBookmarks)
#include "test_bookmarks.moc"
