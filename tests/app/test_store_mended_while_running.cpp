// A save that cannot land while the application runs (a full disk, a log file marked immutable),
// through the application's own start-up (runApplication, as main() does) in a child process:
// the window's line names the cause, and once the cause is mended the session is on disk and the
// line says so within seconds, with no new edit, while the application looks at its data folder
// every 2 s as it always does. The data folder lies on a small ext4 filesystem of the test's own,
// mounted from an image file. And the store's log file deleted or replaced while the application
// runs: what it held is written into the store at once and the window says so, so that a kill
// later loses no session saved before or after.

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/records.h"
#include "common/quick_items.h"
#include "common/small_filesystem.h"
#include "common/test_main.h"

#include "app/application_main.h"
#include "app/save_status.h"
#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "state/app_state.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <linux/fs.h>
#include <memory>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace tegu;

namespace {

constexpr char kPhaseVariable[] = "TEGU_STORE_MENDED_PHASE";
constexpr char kMountVariable[] = "TEGU_STORE_MENDED_MOUNT";
constexpr char kModelVariable[] = "TEGU_STORE_MENDED_MODEL";
const QString kTitle = QStringLiteral("磁盘满时写下的会话");
const QString kChatTitle = QStringLiteral("和模型的对话");
const QString kAnswer = QStringLiteral("收到");
const QString kSavedLine = QStringLiteral("✓ 之前未保存的更改已全部保存");

using test::say;

// Runs until told: "save" adds a session and saves it (titled as the rest of the line says), "quit" quits. Says each line its window
// shows about saving; a quit that asks about changes not saved is answered 不保存，直接退出, or 等待保存 after "quit-wait".
// With a model's address in kModelVariable, the chat kChatTitle talks to it: "send <text>" sends a message there.
int runPhase(int argc, char** argv)
{
    return runApplication(argc, argv, [](TeguApp& app) {
        SaveStatus& status = app.saveStatus();
        auto waitAtQuit = std::make_shared<bool>(false);
        QObject::connect(&status, &SaveStatus::changed, &app, [&status, waitAtQuit] {
            if (status.quitQuestion() && !status.quitWaiting()) {
                say("PHASE-ASKED " + status.quitText().toUtf8().replace('\n', ' '));
                QMetaObject::invokeMethod(&status, *waitAtQuit ? &SaveStatus::waitForSave : &SaveStatus::quitWithoutSaving,
                                          Qt::QueuedConnection);
            }
        });
        if (const QString address = qEnvironmentVariable(kModelVariable); !address.isEmpty()) {
            AppState& state = app.appState();
            AIModel model = test::model(QStringLiteral("Loopback"));
            model.address = address;
            model.token = QStringLiteral("sk-store");
            state.setModels({model});
            ChatSession chat = test::session(kChatTitle);
            chat.selectedModelId = model.id;
            state.setChatSessions({chat});
            state.setCurrentSessionId(chat.id);
            state.saveData();
        }
        auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
        QObject::connect(input, &QSocketNotifier::activated, &app, [input, &app, waitAtQuit] {
            char line[64] = {};
            if (::read(STDIN_FILENO, line, sizeof line - 1) <= 0) {
                input->setEnabled(false);
                QCoreApplication::quit();
                return;
            }
            if (QByteArray(line).startsWith("send ")) {
                app.chatEngine().sendMessage(QString::fromUtf8(QByteArray(line).mid(5).trimmed()), std::nullopt);
                say("PHASE-SENT");
                return;
            }
            if (QByteArray(line).startsWith("quit-wait"))
                *waitAtQuit = true;
            if (QByteArray(line).startsWith("save")) {
                // "save <title>": a session of that title; "save-big": one of megabytes.
                const bool big = QByteArray(line).startsWith("save-big");
                const QString title = QString::fromUtf8(QByteArray(line).mid(big ? 8 : 4).trimmed());
                ChatSession session;
                session.id = QUuid::createUuid();
                if (big)
                    session.systemPrompt = QString(4 << 20, QLatin1Char('p'));
                session.title = title.isEmpty() ? kTitle : title;
                session.createdAt = QDateTime::currentDateTimeUtc();
                app.appState().insertChatSession(0, session);
                app.appState().saveData();
                say("PHASE-SAVED");
                return;
            }
            QCoreApplication::quit();
        });
        test::sayShownSaveLines(app);
        say("PHASE-READY");
    });
}

// The titles of the sessions a store file holds, read behind the store's back.
QStringList storedTitles(const QString& path)
{
    QStringList titles;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (QFileInfo::exists(path)
        && sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        if (sqlite3_prepare_v2(db, "SELECT value FROM elements WHERE key = 'chatSessions'", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                const QByteArray value(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
                titles << QJsonDocument::fromJson(value).object().value(QStringLiteral("title")).toString();
            }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return titles;
}

// Every value a store file holds, its elements' parts too, read behind the store's back.
QByteArray storedBytes(const QString& path)
{
    QByteArray all;
    sqlite3* db = nullptr;
    if (QFileInfo::exists(path)
        && sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        for (const char* sql : {"SELECT value FROM defaults", "SELECT value FROM elements", "SELECT value FROM element_parts"}) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
                while (sqlite3_step(st) == SQLITE_ROW)
                    all.append(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(db);
    return all;
}

// Starts the application's run phase on `home`, its chat's model at `model` when given.
void startRun(QProcess& app, const QString& home, const QString& model = {})
{
    QProcessEnvironment env = test::appPhaseEnvironment(home, kPhaseVariable, QStringLiteral("run"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!model.isEmpty())
        env.insert(QString::fromLatin1(kModelVariable), model);
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QCoreApplication::applicationFilePath(), {});
}

// Reads the application's output into `out` until `done` or `ms` passed or it ended.
void readUntil(QProcess& app, QByteArray& out, const std::function<bool()>& done, int ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < ms && app.state() == QProcess::Running) {
        app.waitForReadyRead(100);
        out += app.readAll();
    }
}

// As readUntil, with this thread's events served meanwhile (a model of the test's own answers there).
void serveUntil(QProcess& app, QByteArray& out, const std::function<bool()>& done, int ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < ms && app.state() != QProcess::NotRunning) {
        QTest::qWait(50);
        out += app.readAll();
    }
    out += app.readAll();
}

// Saves a session of that title; true once the store file holds it, read behind the application's back.
bool saveAndWait(QProcess& app, QByteArray& out, const QString& store, const QString& title)
{
    app.write("save " + title.toUtf8() + "\n");
    readUntil(app, out, [&] { return storedTitles(store).contains(title); }, 20000);
    return storedTitles(store).contains(title);
}

// In the child that test::ranInChild() runs: the home on an ext4 filesystem of 64 MB of its own,
// unmounted when this goes.
struct SmallHome {
    QString small = QDir(qEnvironmentVariable(kMountVariable)).filePath(QStringLiteral("small"));
    QString home = QDir(small).filePath(QStringLiteral("home"));
    QString store = home + QStringLiteral("/data/com.tegu/defaults.sqlite3");
    QString filler = QDir(small).filePath(QStringLiteral("filler"));
    bool mounted = test::mountSmallDisk(small, 64 << 20) && QDir().mkpath(home);
    SmallHome() = default;
    SmallHome(const SmallHome&) = delete;
    SmallHome& operator=(const SmallHome&) = delete;
    ~SmallHome() { ::umount2(QFile::encodeName(small).constData(), MNT_DETACH); }
};

// What PRAGMA integrity_check says of a store file ("ok" when whole), read as the next start reads it.
QString integrityOf(const QString& path)
{
    QStringList said;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            said << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    if (said.isEmpty())
        said << QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return said.join(QLatin1Char(' '));
}

using test::setImmutable;

bool lineShown(const QByteArray& out, const QString& words)
{
    for (const QByteArray& line : out.split('\n'))
        if (line.startsWith("PHASE-LINE") && QString::fromUtf8(line).contains(words))
            return true;
    return false;
}

} // namespace

class TestStoreMendedWhileRunning : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::failOnQtWarnings(); }

    // The session saved while the writes fail: the line names the cause; some seconds on (the
    // pause between tries has grown past the folder's 2-s look), the cause is mended, and within
    // 10 s the session is on disk and the line says it is saved.
    void aMendedCauseLetsTheSaveLandWithinSeconds_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QStringList>("said");
        QTest::newRow("disk full") << QStringLiteral("full") << QStringList{QStringLiteral("磁盘空间已满")};
        // Named as the start names it: the file and its mark.
        QTest::newRow("log marked immutable")
            << QStringLiteral("immutable")
            << QStringList{QStringLiteral("defaults.sqlite3-wal"), QStringLiteral("不可更改（chattr +i")};
    }
    void aMendedCauseLetsTheSaveLandWithinSeconds()
    {
        QFETCH(QString, cause);
        QFETCH(QStringList, said);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        if (test::ranInChild(kMountVariable, dir.path(), 6000))
            return;
        // The child: the home on a filesystem of 64 MB.
        SmallHome disk;
        QVERIFY2(disk.mounted, "mkfs.ext4 (e2fsprogs) and mount -o loop are needed");
        const QString& home = disk.home;
        const QString& store = disk.store;
        const QString log = store + QStringLiteral("-wal");
        const QString& filler = disk.filler;

        QProcess app;
        const auto leave = qScopeGuard([&] {
            setImmutable(log, false);
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished();
            }
        });
        QByteArray out;
        startRun(app, home);
        QVERIFY2(test::waitForOutput(app, out, "PHASE-READY", 90000), out.right(3000).constData());

        if (cause == QLatin1String("full")) {
            QVERIFY(test::fillUp(filler));
        } else {
            QVERIFY(QFileInfo::exists(log));
            QVERIFY2(setImmutable(log, true), "chattr +i needs root");
        }
        app.write("save\n");
        QElapsedTimer failing;
        failing.start();
        readUntil(app, out, [&] { return lineShown(out, said.first()); }, 20000);
        for (const QString& words : said)
            QVERIFY2(lineShown(out, words), out.right(3000).constData());
        QVERIFY(!storedTitles(store).contains(kTitle));
        // Long enough for several tries: the pause between them grows to more than 2 s.
        while (failing.elapsed() < 9000) {
            app.waitForReadyRead(100);
            out += app.readAll();
        }

        if (cause == QLatin1String("full"))
            QVERIFY(QFile::remove(filler));
        else
            QVERIFY(setImmutable(log, false));
        QElapsedTimer mended;
        mended.start();
        qint64 onDisk = -1;
        qint64 lineSaid = -1;
        while ((onDisk < 0 || lineSaid < 0) && mended.elapsed() < 30000) {
            app.waitForReadyRead(100);
            out += app.readAll();
            if (lineSaid < 0 && lineShown(out, kSavedLine))
                lineSaid = mended.elapsed();
            if (onDisk < 0 && storedTitles(store).contains(kTitle))
                onDisk = mended.elapsed();
        }
        qInfo("after the cause was mended: on disk after %lld ms, the line said so after %lld ms", onDisk, lineSaid);
        QVERIFY2(onDisk >= 0 && onDisk <= 10000, out.right(3000).constData());
        QVERIFY2(lineSaid >= 0 && lineSaid <= 10000, out.right(3000).constData());

        app.write("quit\n");
        QVERIFY2(test::endedWell(app, out, 90000), out.right(3000).constData());
        QVERIFY(storedTitles(store).contains(kTitle));
    }

    // A history saved; the disk fills (a save fails); the store's log file is deleted while it
    // holds that history, and the look at the folder writes it into the store though the disk is
    // full: the room was set apart as each session was saved. Then the process is killed, or
    // quits giving the failed save up: once room is freed the store is whole and holds every
    // session saved before the disk filled.
    void aLostLogOnAFullDiskLeavesTheStoreWhole_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("killed") << true;
        QTest::newRow("quit without saving") << false;
    }
    void aLostLogOnAFullDiskLeavesTheStoreWhole()
    {
        QFETCH(bool, killed);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        if (test::ranInChild(kMountVariable, dir.path(), 6000))
            return;
        SmallHome disk;
        QVERIFY2(disk.mounted, "mkfs.ext4 (e2fsprogs) and mount -o loop are needed");
        const QString& home = disk.home;
        const QString& store = disk.store;
        const QString& filler = disk.filler;
        const QStringList history{QStringLiteral("满盘之前的会话一"), QStringLiteral("满盘之前的会话二"),
                                  QStringLiteral("满盘之前的会话三")};

        QProcess app;
        const auto leave = qScopeGuard([&] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished();
            }
        });
        QByteArray out;
        startRun(app, home);
        QVERIFY2(test::waitForOutput(app, out, "PHASE-READY", 90000), out.right(3000).constData());
        for (const QString& title : history)
            QVERIFY2(saveAndWait(app, out, store, title), out.right(3000).constData());

        QVERIFY(test::fillUp(filler));
        // One the log's own room does not hold, when it is to be given up at the quit.
        app.write(killed ? "save\n" : "save-big\n");
        readUntil(app, out, [&] { return lineShown(out, QStringLiteral("磁盘空间已满")); }, 20000);
        QVERIFY2(lineShown(out, QStringLiteral("磁盘空间已满")), out.right(3000).constData());
        QVERIFY(QFile::remove(store + QStringLiteral("-wal")));
        bool mendSaid = !killed;
        if (killed) {
            // The looks at the data folder come every 2 s. Said once the failed save is in too (the
            // log's room comes back with it).
            const QString said = QStringLiteral("全部写入 %1，之后的更改照常保存").arg(store);
            readUntil(app, out, [&] { return lineShown(out, said); }, 10000);
            mendSaid = lineShown(out, said);
            QVERIFY(::kill(pid_t(app.processId()), SIGKILL) == 0);
            QVERIFY(app.waitForFinished(30000));
        } else {
            // At once, the failed save not in: the quit asks, and is answered 不保存.
            app.write("quit\n");
            QVERIFY2(test::endedWell(app, out, 90000), out.right(3000).constData());
            QVERIFY2(out.contains("PHASE-ASKED"), out.right(3000).constData());
        }
        QVERIFY(QFile::remove(filler));
        QCOMPARE(integrityOf(store), QStringLiteral("ok"));
        const QStringList titles = storedTitles(store);
        for (const QString& title : history)
            QVERIFY2(titles.contains(title), qPrintable(titles.join(QLatin1Char(','))));
        QVERIFY2(mendSaid, out.right(3000).constData());
    }

    // The store's log file deleted, and the data folder made unwritable (an immutable mark) for
    // 10 s before the look writes the log into the store and opens it again: that open fails.
    // The window says at once that the store cannot be written and why; a message sent then
    // reaches the model, and the line says it is not saved. Then the folder is writable again
    // while the application runs, or while its quit (which asks) waits for the save: the message
    // is in the store the next start reads. Or the process is killed meanwhile: the store is
    // whole, with what it held before.
    void aFailedReopenAfterALostLogKeepsTheMessage_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("writable again while running") << QStringLiteral("running");
        QTest::newRow("writable again while the quit waits") << QStringLiteral("quit waits");
        QTest::newRow("killed while unwritable") << QStringLiteral("killed");
    }
    void aFailedReopenAfterALostLogKeepsTheMessage()
    {
        QFETCH(QString, ending);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        if (test::ranInChild(kMountVariable, dir.path(), 6000))
            return;
        SmallHome disk;
        QVERIFY2(disk.mounted, "mkfs.ext4 (e2fsprogs) and mount -o loop are needed");
        const QString& store = disk.store;
        const QString folder = QFileInfo(store).absolutePath();
        const QString message = QStringLiteral("reopen-after-lost-log-message");
        test::LoopbackServer model;
        QVERIFY(model.listen());
        model.answerWith([](const test::RecordedRequest&) {
            return test::ScriptedReply::sse(
                QList<QJsonObject>{test::ScriptedReply::chunk({{QStringLiteral("content"), kAnswer}})});
        });

        QProcess app;
        const auto leave = qScopeGuard([&] {
            setImmutable(folder, false);
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished();
            }
        });
        QByteArray out;
        startRun(app, disk.home, model.url());
        serveUntil(app, out, [&] { return out.contains("PHASE-READY") && storedTitles(store).contains(kChatTitle); }, 90000);
        QVERIFY2(storedTitles(store).contains(kChatTitle), out.right(3000).constData());

        QVERIFY(QFile::remove(store + QStringLiteral("-wal")));
        QVERIFY2(setImmutable(folder, true), "chattr +i needs root");
        QElapsedTimer unwritable;
        unwritable.start();
        // The looks at the data folder come every 2 s. Said before any change waits.
        const QString cause = QStringLiteral("数据文件夹被标记为不可更改");
        serveUntil(app, out, [&] { return lineShown(out, cause); }, 10000);
        QVERIFY2(lineShown(out, cause), out.right(3000).constData());
        QVERIFY2(!out.contains("PHASE-ASKED"), out.right(3000).constData());

        app.write("send " + message.toUtf8() + "\n");
        const auto reachedModel = [&] {
            const QList<test::RecordedRequest> requests = model.requests();
            return std::any_of(requests.cbegin(), requests.cend(),
                               [&](const test::RecordedRequest& r) { return r.body.contains(message.toUtf8()); });
        };
        const QString notSaved = QStringLiteral("更改未能保存");
        serveUntil(app, out, [&] { return reachedModel() && lineShown(out, notSaved); }, 20000);
        QVERIFY2(reachedModel(), out.right(3000).constData());
        QVERIFY2(lineShown(out, notSaved), out.right(3000).constData());

        if (ending == QLatin1String("killed")) {
            serveUntil(app, out, [] { return false; }, int(std::max<qint64>(0, 10000 - unwritable.elapsed())));
            QVERIFY(::kill(pid_t(app.processId()), SIGKILL) == 0);
            QVERIFY(app.waitForFinished(30000));
            QVERIFY(setImmutable(folder, false));
            QCOMPARE(integrityOf(store), QStringLiteral("ok"));
            QVERIFY(storedTitles(store).contains(kChatTitle));
            return;
        }
        if (ending == QLatin1String("quit waits")) {
            // The quit asks, naming the cause, and is answered 等待保存.
            app.write("quit-wait\n");
            serveUntil(app, out, [&] { return out.contains("PHASE-ASKED"); }, 20000);
            QVERIFY2(out.contains("PHASE-ASKED"), out.right(3000).constData());
            const QByteArray asked = out.mid(out.indexOf("PHASE-ASKED")).split('\n').first();
            QVERIFY2(QString::fromUtf8(asked).contains(cause), asked.constData());
        }
        serveUntil(app, out, [] { return false; }, int(std::max<qint64>(0, 10000 - unwritable.elapsed())));
        QVERIFY(app.state() == QProcess::Running);
        QVERIFY(setImmutable(folder, false));
        if (ending == QLatin1String("running")) {
            // Said and stored within seconds, with no new change: the look tries the open again.
            const QString said = QStringLiteral("之后的更改照常保存");
            serveUntil(app, out, [&] { return lineShown(out, said) && storedBytes(store).contains(message.toUtf8()); },
                       10000);
            QVERIFY2(storedBytes(store).contains(message.toUtf8()), out.right(3000).constData());
            QVERIFY2(lineShown(out, said), out.right(3000).constData());
            app.write("quit\n");
        }
        QVERIFY2(test::endedWell(app, out, 20000), out.right(3000).constData());
        if (ending == QLatin1String("running"))
            QVERIFY2(!out.contains("PHASE-ASKED"), out.right(3000).constData());
        QCOMPARE(integrityOf(store), QStringLiteral("ok"));
        QVERIFY(storedTitles(store).contains(kChatTitle));
        QVERIFY2(storedBytes(store).contains(message.toUtf8()), out.right(3000).constData());
    }

    // The store file marked immutable (77 GB free, as it were), a large session saved into the
    // log, and the log deleted: the lost log cannot be written into the file, and the window's
    // line and the quit's question name that file and its mark, not a full disk. The quit is
    // answered 等待保存; the file made writable 3 s later lets the quit end within seconds, with
    // every session in the store.
    void anImmutableStoreFileIsNamedAndAWaitingQuitEndsOnceItIsWritable()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        if (test::ranInChild(kMountVariable, dir.path(), 6000))
            return;
        SmallHome disk;
        QVERIFY2(disk.mounted, "mkfs.ext4 (e2fsprogs) and mount -o loop are needed");
        const QString& store = disk.store;
        const QString before = QStringLiteral("标记之前的会话");

        QProcess app;
        const auto leave = qScopeGuard([&] {
            setImmutable(store, false);
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished();
            }
        });
        QByteArray out;
        startRun(app, disk.home);
        QVERIFY2(test::waitForOutput(app, out, "PHASE-READY", 90000), out.right(3000).constData());
        QVERIFY2(saveAndWait(app, out, store, before), out.right(3000).constData());

        QVERIFY2(setImmutable(store, true), "chattr +i needs root");
        // Its pages need more room in the file than the file has, which cannot be set apart now.
        app.write("save-big\n");
        QVERIFY2(test::waitForOutput(app, out, "PHASE-SAVED", 20000), out.right(3000).constData());
        QVERIFY(QFile::remove(store + QStringLiteral("-wal")));
        const QString mark = QStringLiteral("数据文件被标记为不可更改");
        readUntil(app, out, [&] { return lineShown(out, mark); }, 10000);
        QVERIFY2(lineShown(out, mark) && lineShown(out, store), out.right(3000).constData());
        QVERIFY2(!lineShown(out, QStringLiteral("磁盘空间已满")), out.right(3000).constData());

        app.write("quit-wait\n");
        readUntil(app, out, [&] { return out.contains("PHASE-ASKED"); }, 20000);
        QVERIFY2(out.contains("PHASE-ASKED"), out.right(3000).constData());
        const QString asked = QString::fromUtf8(out.mid(out.indexOf("PHASE-ASKED")).split('\n').first());
        QVERIFY2(asked.contains(mark) && !asked.contains(QStringLiteral("磁盘空间已满")), qPrintable(asked));
        QTest::qWait(3000);
        QVERIFY(app.state() == QProcess::Running);
        QVERIFY(setImmutable(store, false));
        QElapsedTimer quitting;
        quitting.start();
        QVERIFY2(test::endedWell(app, out, 20000), out.right(3000).constData());
        qInfo("the quit ended %lld ms after the file was writable again", quitting.elapsed());
        QVERIFY2(quitting.elapsed() < 10000, qPrintable(QString::number(quitting.elapsed())));
        QCOMPARE(integrityOf(store), QStringLiteral("ok"));
        QVERIFY(storedTitles(store).contains(before));
        // The large session is stored in parts, its title in one of them.
        QVERIFY(storedBytes(store).contains(kTitle.toUtf8()));
    }

    // The store's log file deleted, or replaced by another file, while the application runs,
    // with a session saved before and one after; then the process is killed. Both sessions are
    // in the store the next start reads, and the window said that the log was lost and mended.
    void aLostLogIsWrittenIntoTheStoreBeforeAKill_data()
    {
        QTest::addColumn<bool>("replaced");
        QTest::newRow("log deleted") << false;
        QTest::newRow("log replaced by another file") << true;
    }
    void aLostLogIsWrittenIntoTheStoreBeforeAKill()
    {
        QFETCH(bool, replaced);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString store = home.path() + QStringLiteral("/data/com.tegu/defaults.sqlite3");
        const QString log = store + QStringLiteral("-wal");
        const QString before = QStringLiteral("日志删除之前的会话");
        const QString after = QStringLiteral("日志删除之后的会话");

        QProcess app;
        const auto leave = qScopeGuard([&] {
            if (app.state() != QProcess::NotRunning) {
                app.kill();
                app.waitForFinished();
            }
        });
        QByteArray out;
        startRun(app, home.path());
        QVERIFY2(test::waitForOutput(app, out, "PHASE-READY", 90000), out.right(3000).constData());
        QVERIFY2(saveAndWait(app, out, store, before), out.right(3000).constData());

        QVERIFY(QFileInfo::exists(log));
        QVERIFY(QFile::remove(log));
        if (replaced) {
            QFile other(log);
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write(QByteArray(4096, 'x'));
        }
        // The looks at the data folder come every 2 s.
        const QString said = QStringLiteral("日志 %1 在运行时被删除或替换").arg(log);
        readUntil(app, out, [&] { return lineShown(out, said); }, 10000);
        // Read behind the application's back, as a start after a crash reads it.
        const bool afterSeen = saveAndWait(app, out, store, after);

        QVERIFY(::kill(pid_t(app.processId()), SIGKILL) == 0);
        QVERIFY(app.waitForFinished(30000));
        out += app.readAll();
        const QStringList titles = storedTitles(store);
        QVERIFY2(titles.contains(before) && titles.contains(after), qPrintable(titles.join(QLatin1Char(','))));
        QVERIFY2(afterSeen, out.right(3000).constData());
        QVERIFY2(lineShown(out, said), out.right(3000).constData());
    }
};

int main(int argc, char** argv)
{
    return test::phaseTestMain<TestStoreMendedWhileRunning>(
        argc, argv, kPhaseVariable, [](int phaseArgc, char** phaseArgv, const QByteArray& phase) {
            return phase == "run" ? runPhase(phaseArgc, phaseArgv) : 2;
        });
}

#include "test_store_mended_while_running.moc"
