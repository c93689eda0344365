// A start that cannot write its store says so at once, in a window that names the file, the
// cause and what mends it, and ends: it never runs on memory only, and never shows an empty
// application over a store it could not open. The application runs as a user whom the
// permissions stop (the tests run as root, whom they do not), on a home given to that user;
// for the causes that stop root as well (a full disk, a read-only mount, an immutable file, a
// link to nowhere, a home that is a file) it runs as the test's own user, and the mend it
// gives is never a chown or chmod, which could not help. A store that cannot be read at all
// is kept aside, and the window says where, and that the application starts empty.

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/other_user.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/small_filesystem.h"
#include "common/test_main.h"

#include "app/save_status.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "platform/user_defaults_test_support.h"
#include "state/app_state.h"
#include "state/state_persistence.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tegu;

namespace {

constexpr int kStartMs = 60000;
constexpr char kPhaseVariable[] = "TEGU_UNWRITABLE_STORE_PHASE";

enum class Breakage {
    ReadOnlyStore,
    RootOwnedStore,
    RootOwnedLog,
    ReadOnlyFolder,
    MissingHome,
    // These stop root as well: the application runs as the test's own user.
    FullDisk,
    ReadOnlyMount,
    ImmutableStore,
    DanglingLink,
    HomeIsAFile,
};

bool stopsRootToo(Breakage breakage)
{
    return breakage >= Breakage::FullDisk;
}

using test::setImmutable;

using test::say;

struct Phase {
    TeguApp& app;
    int status = 1;
};

// The application opens over a store it cannot read: the window says so, and goes once read.
int setAsidePhase(int argc, char** argv)
{
    return test::runPhaseInApp<Phase>(argc, argv, [](Phase& p) {
        QQuickWindow* window = p.app.mainWindow();
        QQuickItem* text = nullptr;
        if (!QTest::qWaitFor(
                [&] {
                    text = test::findItem(window->contentItem(), QStringLiteral("storeSetAsideText"));
                    return text && text->isVisible() && !text->property("text").toString().isEmpty();
                },
                20000)) {
            say("PHASE-FAIL the window said nothing of the store kept aside");
            return;
        }
        say("PHASE-NOTICE " + text->property("text").toString().toUtf8().replace('\n', ' '));
        QQuickItem* ok = test::findItem(window->contentItem(), QStringLiteral("storeSetAsideOk"));
        if (!ok) {
            say("PHASE-FAIL no button");
            return;
        }
        QMetaObject::invokeMethod(ok, "clicked");
        if (!QTest::qWaitFor(
                [&] {
                    QQuickItem* dialog = test::findItem(window->contentItem(), QStringLiteral("storeSetAsideDialog"));
                    return (!dialog || !dialog->isVisible()) && p.app.saveStatus().setAsideNotice().isEmpty();
                },
                10000)) {
            say("PHASE-FAIL the notice stayed");
            return;
        }
        say("PHASE-DISMISSED");
        p.status = 0;
    });
}

// Saves a short session and a long one (3.5 MB), whose text the store keeps in several parts.
int fillLongPhase(int argc, char** argv)
{
    return test::runPhaseInApp<Phase>(argc, argv, [](Phase& p) {
        for (const bool longOne : {false, true}) {
            ChatSession session;
            session.id = QUuid::createUuid();
            session.title = longOne ? QStringLiteral("长会话") : QStringLiteral("短会话");
            session.createdAt = QDateTime::currentDateTimeUtc();
            if (longOne)
                session.messages.append(Message(QUuid::createUuid(), Message::MessageRole::user,
                                                QStringLiteral("很长的一段话。").repeated(170000)));
            p.app.appState().insertChatSession(0, session);
        }
        p.app.appState().saveData();
        UserDefaults::standard().flush();
        p.status = 0;
    });
}

// The writer rewrites an older store as it opens, and is held with the file closed to put the
// copy in place, from before the start asks whether the store opened until the window is shown.
int rewriteHeldPhase(int argc, char** argv)
{
    const QString log = paths::dataRoot() + QStringLiteral("/defaults.sqlite3-wal");
    auto closed = std::make_shared<QSemaphore>();
    auto shown = std::make_shared<std::atomic<bool>>(false);
    UserDefaults::setRewriteProbe([log, closed, shown](const std::atomic<bool>&) {
        // The connection's log is there while it is open, and goes with the last close.
        if (*shown || QFileInfo::exists(log))
            return;
        closed->release();
        for (int i = 0; i < 30000 && !*shown; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    UserDefaults::setStandardElementLimits(StatePersistence::elementLimits());
    UserDefaults::standard();
    if (!closed->tryAcquire(1, 30000)) {
        say("PHASE-FAIL the rewrite never had the file closed");
        return 2;
    }
    return test::runPhaseInApp<Phase>(argc, argv, [shown](Phase& p) {
        *shown = true;
        say("PHASE-OPENED");
        p.status = 0;
    });
}

// Runs one statement on a store file, with `id` as ?1; false when it fails or changes nothing.
bool changeStore(const QString& path, const QByteArray& sql, const QString& id)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    const QByteArray idText = id.toUtf8();
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr) == SQLITE_OK
        && sqlite3_bind_text(st, 1, idText.constData(), int(idText.size()), SQLITE_TRANSIENT) == SQLITE_OK
        && sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) > 0;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

// The first column of each row a query gives, as text.
QStringList queryStore(const QString& path, const char* sql)
{
    QStringList rows;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            rows << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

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
        QTest::addColumn<QString>("blocked"); // the file or folder named, under the home (empty: the home)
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
        QTest::newRow("full disk") << Breakage::FullDisk << QStringLiteral("data/com.tegu") << QStringLiteral("已满");
        QTest::newRow("read-only mount")
            << Breakage::ReadOnlyMount << QStringLiteral("data/com.tegu") << QStringLiteral("是只读挂载的");
        QTest::newRow("immutable store file")
            << Breakage::ImmutableStore << store << QStringLiteral("被标记为不可更改");
        QTest::newRow("store is a link to nowhere")
            << Breakage::DanglingLink << store << QStringLiteral("是一个链接，它指向的");
        QTest::newRow("home is a file") << Breakage::HomeIsAFile << QString() << QStringLiteral("它是一个文件，不是文件夹");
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
            if (!stopsRootToo(breakage))
                QVERIFY(tegu::test::giveToOtherUser(root.path()));
        }
        // The command that runs the application in a mount namespace of its own, for the rows
        // that mount a filesystem over the data folder: $1 the folder, $2 a spare file, $3 the
        // application.
        QString mounting;
        const auto unmark = qScopeGuard([&] {
            if (breakage == Breakage::ImmutableStore)
                setImmutable(store, false);
        });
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
        case Breakage::FullDisk:
            // A filesystem of 1 MB over the data folder, the store on it, filled up.
            mounting = QStringLiteral("cp \"$1/defaults.sqlite3\" \"$2\" && mount -t tmpfs -o size=1m,mode=0700 tmpfs \"$1\" "
                                      "&& cp \"$2\" \"$1/defaults.sqlite3\" && { dd if=/dev/zero of=\"$1/filler\" bs=4k "
                                      "2>/dev/null; true; } && exec \"$3\"");
            break;
        case Breakage::ReadOnlyMount:
            mounting = QStringLiteral("mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" && exec \"$3\"");
            break;
        case Breakage::ImmutableStore:
            // the test command runs as root on a filesystem that keeps the mark
            QVERIFY2(setImmutable(store, true), "cannot mark the store immutable: chattr +i needs root "
                                                "(CAP_LINUX_IMMUTABLE) and a filesystem that keeps the mark");
            break;
        case Breakage::DanglingLink:
            QVERIFY(QFile::remove(store));
            QVERIFY(QFile::link(root.filePath(QStringLiteral("unmounted/defaults.sqlite3")), store));
            break;
        case Breakage::HomeIsAFile: {
            home = root.filePath(QStringLiteral("home-file"));
            QFile file(home);
            QVERIFY(file.open(QIODevice::WriteOnly));
            break;
        }
        }
        const QByteArray before = fileHash(store);
        const QString blockedPath = blocked.isEmpty() ? home : QDir(home).filePath(blocked);

        QProcess app;
        QProcessEnvironment env = tegu::test::appPhaseEnvironment(home, "TEGU_UNWRITABLE_STORE_PHASE", QString());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        if (!stopsRootToo(breakage))
            tegu::test::runAsOtherUser(app);
        if (mounting.isEmpty()) {
            app.start(QStringLiteral(TEGU_EXECUTABLE), {});
        } else {
            const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
            QVERIFY2(!unshare.isEmpty(), "unshare (util-linux) is needed to mount a filesystem over the data folder");
            QStringList args = tegu::test::runsAsRoot()
                ? QStringList{QStringLiteral("--mount")}
                : QStringList{QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount")};
            args << QStringLiteral("--propagation") << QStringLiteral("private") << QStringLiteral("sh")
                 << QStringLiteral("-c") << mounting << QStringLiteral("sh") << folder
                 << root.filePath(QStringLiteral("spare.sqlite3")) << QStringLiteral(TEGU_EXECUTABLE);
            app.start(unshare, args);
        }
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
        // A mend that names the owner or the permissions cannot help what stops root too.
        if (stopsRootToo(breakage))
            QVERIFY2(!out.contains("chmod") && !out.contains("chown"), said.constData());
        QVERIFY2(ended && app.exitStatus() == QProcess::NormalExit && app.exitCode() == 1, said.constData());
        // Nothing of the application ran over the store.
        QVERIFY2(!out.contains("[MCP]"), said.constData());
        QCOMPARE(fileHash(store), before);
        if (breakage == Breakage::MissingHome)
            QVERIFY(!QFileInfo::exists(home));
    }

    // An older store that the writer rewrites as it opens: the start asks whether the store
    // opened while the rewrite has the file closed, and opens all the same, with the store's
    // values; it never ends in the failure window.
    void aStoreRewrittenAtTheStartOpens()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString folder = home.filePath(QStringLiteral("data/com.tegu"));
        QVERIFY(QDir().mkpath(folder));
        const QString store = folder + QStringLiteral("/defaults.sqlite3");
        QVERIFY(test::makeStoreWithFreeRoom(store, true, 2));
        QByteArray out;
        const bool ran = test::runAppPhase(home.path(), kPhaseVariable, QStringLiteral("rewriteHeld"), "PHASE-", 60000, &out);
        QVERIFY2(!out.contains("无法打开数据文件"), out.right(4000).constData());
        QVERIFY2(ran && out.contains("PHASE-OPENED"), out.right(4000).constData());
        UserDefaults reopened(store);
        QCOMPARE(reopened.integer(QStringLiteral("good")), std::optional<qint64>(5));
    }

    // A session whose stored parts do not join (one missing, cut short, or one too many) is left
    // out of the list and kept as it was stored; the window says which (by its title where its
    // last part still holds it, else by its id), and that it was kept, as it does for a whole
    // store set aside. The other session loads.
    void sessionsWhosePartsDoNotJoinAreKeptAsideAndSaid_data()
    {
        QTest::addColumn<QByteArray>("damage"); // ?1: the long session's id
        QTest::addColumn<bool>("titleKept");
        QTest::newRow("a part missing") << QByteArray(
            "DELETE FROM element_parts WHERE key = 'chatSessions' AND id = ?1 AND part = 1") << true;
        QTest::newRow("a part cut") << QByteArray(
            "UPDATE element_parts SET value = substr(value, 1, length(value) / 2) WHERE key = 'chatSessions' AND id = ?1 "
            "AND part = (SELECT max(part) FROM element_parts WHERE key = 'chatSessions' AND id = ?1)") << false;
        QTest::newRow("a part extra") << QByteArray(
            "INSERT INTO element_parts SELECT key, id, max(part) + 1, CAST(',{}' AS BLOB) FROM element_parts "
            "WHERE key = 'chatSessions' AND id = ?1") << true;
    }
    void sessionsWhosePartsDoNotJoinAreKeptAsideAndSaid()
    {
        QFETCH(QByteArray, damage);
        QFETCH(bool, titleKept);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString store = home.filePath(QStringLiteral("data/com.tegu/defaults.sqlite3"));
        QByteArray out;
        QVERIFY2(test::runAppPhase(home.path(), kPhaseVariable, QStringLiteral("fillLong"), "PHASE-", 120000, &out),
                 out.right(4000).constData());
        const QStringList inParts = queryStore(store, "SELECT DISTINCT id FROM element_parts WHERE key = 'chatSessions'");
        QCOMPARE(inParts.size(), 1);
        const QString longId = inParts.first();
        QVERIFY(queryStore(store, "SELECT part FROM element_parts WHERE key = 'chatSessions'").size() >= 2);
        QVERIFY(changeStore(store, damage, longId));

        QVERIFY2(test::runAppPhase(home.path(), kPhaseVariable, QStringLiteral("setAside"), "PHASE-", 120000, &out),
                 out.right(4000).constData());
        const QByteArray notice = out.mid(out.indexOf("PHASE-NOTICE")).split('\n').first();
        QVERIFY2(notice.contains(titleKept ? QStringLiteral("「长会话」").toUtf8() : longId.toUtf8()), notice.constData());
        QVERIFY2(notice.contains("没有载入"), notice.constData());
        QVERIFY2(notice.contains(QFile::encodeName(store)), notice.constData());
        QVERIFY2(out.contains("PHASE-DISMISSED"), out.right(4000).constData());
        // Kept as stored: in its rows still, in the store's rows set aside, or in a backup.
        const QStringList kept = queryStore(
            store, QStringLiteral("SELECT id FROM elements WHERE key = 'chatSessions' AND id = '%1' UNION ALL "
                                  "SELECT element_id FROM set_aside WHERE element_id = '%1' UNION ALL "
                                  "SELECT key FROM defaults WHERE key LIKE 'chatSessions.unreadable.%'")
                       .arg(longId)
                       .toUtf8()
                       .constData());
        QVERIFY2(!kept.isEmpty(), qPrintable(longId));
        // The short one is in the list still.
        UserDefaults reopened(store);
        const auto sessions = reopened.elements(QStringLiteral("chatSessions"));
        QVERIFY(sessions.has_value());
        QVERIFY(std::any_of(sessions->cbegin(), sessions->cend(), [](const UserDefaults::Element& e) {
            return e.bytes.contains(QStringLiteral("短会话").toUtf8());
        }));
    }

    // A store that is no database at all: it is kept aside unchanged, the application opens
    // empty, and its window says what was kept, where, and that it starts empty.
    void anUnreadableStoreIsKeptAsideAndSaid()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString folder = home.filePath(QStringLiteral("data/com.tegu"));
        QVERIFY(QDir().mkpath(folder));
        const QByteArray unreadable = QByteArray("not a store at all\n").repeated(512);
        {
            QFile store(folder + QStringLiteral("/defaults.sqlite3"));
            QVERIFY(store.open(QIODevice::WriteOnly));
            QCOMPARE(store.write(unreadable), unreadable.size());
        }
        QByteArray out;
        const bool ran = test::runAppPhase(home.path(), kPhaseVariable, QStringLiteral("setAside"), "PHASE-", 120000, &out);
        QVERIFY2(ran, out.right(4000).constData());
        const QStringList kept = QDir(folder).entryList({QStringLiteral("defaults.sqlite3.unreadable-*")}, QDir::Files);
        QCOMPARE(kept.size(), 1);
        const QString keptPath = QDir(folder).filePath(kept.first());
        QFile keptFile(keptPath);
        QVERIFY(keptFile.open(QIODevice::ReadOnly));
        QCOMPARE(keptFile.readAll(), unreadable);
        const QByteArray notice = out.mid(out.indexOf("PHASE-NOTICE")).split('\n').first();
        QVERIFY2(notice.contains(QFile::encodeName(keptPath)), notice.constData());
        QVERIFY2(notice.contains("以空白数据启动"), notice.constData());
        QVERIFY2(notice.contains("设置都回到了初始值"), notice.constData());
        QVERIFY2(out.contains("PHASE-DISMISSED"), out.right(4000).constData());
    }
};

int main(int argc, char** argv)
{
    return tegu::test::phaseTestMain<TestUnwritableStoreStart>(
        argc, argv, kPhaseVariable, [](int phaseArgc, char** phaseArgv, const QByteArray& phase) {
            if (phase == "setAside")
                return setAsidePhase(phaseArgc, phaseArgv);
            if (phase == "fillLong")
                return fillLongPhase(phaseArgc, phaseArgv);
            if (phase == "rewriteHeld")
                return rewriteHeldPhase(phaseArgc, phaseArgv);
            return 2;
        });
}

#include "test_unwritable_store_start.moc"
