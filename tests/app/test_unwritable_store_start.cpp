// A start that cannot write its store says so at once, in a window that names the file, the
// cause and what mends it, and ends: it never runs on memory only, and never shows an empty
// application over a store it could not open. The application runs as a user whom the
// permissions stop (the tests run as root, whom they do not), on a home given to that user.

#include "common/app_phase.h"
#include "common/other_user.h"
#include "common/qt_warnings.h"
#include "common/test_main.h"

#include "platform/user_defaults.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <sqlite3.h>
#include <sys/stat.h>

using namespace tegu;

namespace {

constexpr int kStartMs = 60000;

enum class Breakage { ReadOnlyStore, RootOwnedStore, RootOwnedLog, ReadOnlyFolder, MissingHome };

QByteArray fileHash(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Leaves the store's log and index beside it, as a process that ended without its last
// checkpoint does.
bool leaveLogBeside(const QString& store)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(store).constData(), &db) == SQLITE_OK
        && sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) == SQLITE_OK
        && sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_exec(db, "INSERT INTO defaults (key, kind, value) VALUES ('logged', 1, 'in the log')", nullptr,
                        nullptr, nullptr)
            == SQLITE_OK;
    sqlite3_close(db);
    return ok && QFileInfo::exists(store + QStringLiteral("-wal")) && QFileInfo::exists(store + QStringLiteral("-shm"));
}

} // namespace

class TestUnwritableStoreStart : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void aStartThatCannotWriteItsStoreSaysSoAndEnds_data()
    {
        QTest::addColumn<Breakage>("breakage");
        QTest::addColumn<QString>("blocked"); // the file or folder named, under the home
        QTest::addColumn<QString>("cause");
        const QString store = QStringLiteral("data/com.tegu/defaults.sqlite3");
        QTest::newRow("store file read-only") << Breakage::ReadOnlyStore << store << QStringLiteral("数据文件不可读写");
        QTest::newRow("store file owned by root")
            << Breakage::RootOwnedStore << store
            << (tegu::test::runsAsRoot() ? QStringLiteral("属于用户 root") : QStringLiteral("数据文件不可读写"));
        QTest::newRow("only the log files owned by root")
            << Breakage::RootOwnedLog << store + QStringLiteral("-wal") << QStringLiteral("数据文件不可读写");
        QTest::newRow("read-only data folder")
            << Breakage::ReadOnlyFolder << QStringLiteral("data/com.tegu") << QStringLiteral("数据文件夹不可写");
        QTest::newRow("home folder that does not exist")
            << Breakage::MissingHome << QStringLiteral("data/com.tegu") << QStringLiteral("数据文件夹不存在");
    }
    void aStartThatCannotWriteItsStoreSaysSoAndEnds()
    {
        QFETCH(Breakage, breakage);
        QFETCH(QString, blocked);
        QFETCH(QString, cause);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QString home = root.path();
        const QString folder = home + QStringLiteral("/data/com.tegu");
        const QString store = folder + QStringLiteral("/defaults.sqlite3");
        if (breakage == Breakage::MissingHome) {
            // The other user may look into the folder above the home but not make it.
            home = root.filePath(QStringLiteral("missing"));
            QVERIFY(::chmod(QFile::encodeName(root.path()).constData(), 0755) == 0);
        } else {
            {
                UserDefaults made(store);
                made.setString(QStringLiteral("probe"), QStringLiteral("kept"));
            }
            QVERIFY(tegu::test::giveToOtherUser(root.path()));
        }
        switch (breakage) {
        case Breakage::ReadOnlyStore:
            QVERIFY(::chmod(QFile::encodeName(store).constData(), 0400) == 0);
            break;
        case Breakage::RootOwnedStore:
            QVERIFY(tegu::test::takeFromOtherUser(store, 0644));
            break;
        case Breakage::RootOwnedLog:
            QVERIFY(leaveLogBeside(store));
            QVERIFY(tegu::test::takeFromOtherUser(store + QStringLiteral("-wal"), 0644));
            QVERIFY(tegu::test::takeFromOtherUser(store + QStringLiteral("-shm"), 0644));
            break;
        case Breakage::ReadOnlyFolder:
            // Another's, which the start cannot make its own (its own it makes writable).
            QVERIFY(tegu::test::takeFromOtherUser(folder, 0755));
            break;
        case Breakage::MissingHome:
            break;
        }
        const QByteArray before = fileHash(store);
        const QString blockedPath = QDir(home).filePath(blocked);

        QProcess app;
        QProcessEnvironment env = tegu::test::appPhaseEnvironment(home, "TEGU_UNWRITABLE_STORE_PHASE", QString());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        tegu::test::runAsOtherUser(app);
        app.start(QStringLiteral(TEGU_EXECUTABLE), {});
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        while (!out.contains("已显示启动失败的窗口") && waited.elapsed() < kStartMs && app.state() != QProcess::NotRunning) {
            app.waitForReadyRead(100);
            out += app.readAll();
        }
        const bool shown = out.contains("已显示启动失败的窗口");
        // The window waits for the user: the session asks it to end.
        app.terminate();
        const bool ended = app.waitForFinished(30000);
        out += app.readAll();
        if (!ended) {
            app.kill();
            app.waitForFinished();
        }
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        const QByteArray said = out.right(4000);
        QVERIFY2(shown, said.constData());
        QVERIFY2(out.contains(QFile::encodeName(blockedPath) + "：") || out.contains(QFile::encodeName(blockedPath) + " "),
                 said.constData());
        QVERIFY2(out.contains(cause.toUtf8()), said.constData());
        QVERIFY2(ended && app.exitStatus() == QProcess::NormalExit && app.exitCode() == 1, said.constData());
        // Nothing of the application ran over the store.
        QVERIFY2(!out.contains("[MCP]"), said.constData());
        QCOMPARE(fileHash(store), before);
        if (breakage == Breakage::MissingHome)
            QVERIFY(!QFileInfo::exists(home));
    }
};

TEGU_TEST_MAIN(TestUnwritableStoreStart)

#include "test_unwritable_store_start.moc"
