// The data folder deleted while the application runs. With nothing edited since, its history is
// written back: within a few seconds, or at the latest by the quit. When a second start took the
// folder in between, the first window says that its changes no longer reach the data, and its
// quit asks, as for any change not saved; it never writes beside the second. What it saves beside
// the second's store once that one ended is said at its quit and offered by the next start. The
// processes are this test's own executable running the application's start-up (runApplication, as
// main() does).

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/small_filesystem.h"
#include "common/test_main.h"

#include "app/save_status.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

using namespace tegu;

namespace {

constexpr char kPhaseVariable[] = "TEGU_DATA_FOLDER_DELETED_PHASE";
constexpr int kStartMs = 90000;
const QStringList kTitles{QStringLiteral("删除之前的会话一"), QStringLiteral("删除之前的会话二"),
                          QStringLiteral("删除之前的会话三")};
// What a second start saves in the folder it took.
const QString kSecondTitle = QStringLiteral("第二个窗口里的会话");
// Of a file saved beside the store, made by a test.
const QStringList kBesideTitles{QStringLiteral("另存的会话一"), QStringLiteral("另存的会话二")};

using test::say;

struct Phase {
    TeguApp& app;
    int status = 1;
};

// Saves a few sessions, as a history the next runs start with.
int fillPhase(int argc, char** argv)
{
    return test::runPhaseInApp<Phase>(argc, argv, [](Phase& p) {
        for (const QString& title : kTitles) {
            ChatSession session;
            session.id = QUuid::createUuid();
            session.title = title;
            session.createdAt = QDateTime::currentDateTimeUtc();
            p.app.appState().insertChatSession(0, session);
        }
        p.app.appState().saveData();
        UserDefaults::standard().flush();
        p.status = 0;
    });
}

// Runs with no edit until a line on standard input quits it ("save" adds a session and saves
// it). Says each line its window shows about saving, and the quit's question when one comes up,
// which it then answers by giving the changes up.
int idlePhase(int argc, char** argv)
{
    return runApplication(argc, argv, [](TeguApp& app) {
        auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
        QObject::connect(input, &QSocketNotifier::activated, &app, [input, &app] {
            char line[16] = {};
            if (::read(STDIN_FILENO, line, sizeof line - 1) <= 0) {
                input->setEnabled(false);
            } else if (QByteArray(line).startsWith("save")) {
                ChatSession session;
                session.id = QUuid::createUuid();
                session.title = kSecondTitle;
                session.createdAt = QDateTime::currentDateTimeUtc();
                app.appState().insertChatSession(0, session);
                app.appState().saveData();
                UserDefaults::standard().flush();
                say("PHASE-SAVED");
                return;
            }
            QCoreApplication::quit();
        });
        SaveStatus& status = app.saveStatus();
        QObject::connect(&status, &SaveStatus::changed, &app, [&status] {
            if (status.quitQuestion() && !status.quitWaiting()) {
                say("PHASE-ASKED " + status.quitText().toUtf8().replace('\n', ' '));
                // TEGU_QUIT_ANSWER=wait: 等待保存 instead.
                if (qgetenv("TEGU_QUIT_ANSWER") == "wait")
                    QMetaObject::invokeMethod(&status, &SaveStatus::waitForSave, Qt::QueuedConnection);
                else
                    QMetaObject::invokeMethod(&status, &SaveStatus::quitWithoutSaving, Qt::QueuedConnection);
            }
        });
        test::sayShownSaveLines(app);
        say("PHASE-READY");
    });
}

// The titles of the sessions a store file holds, read behind the store's back.
QStringList storedTitles(const QString& path)
{
    QStringList titles;
    if (!QFileInfo::exists(path))
        return titles;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        // One row each, or the list stored whole (the older layout).
        for (const char* sql : {"SELECT value FROM elements WHERE key = 'chatSessions'",
                                "SELECT value FROM defaults WHERE key = 'chatSessions' AND kind = 0"}) {
            if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
                while (sqlite3_step(st) == SQLITE_ROW) {
                    const QByteArray value(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
                    for (const QString& title : kTitles + kBesideTitles + QStringList{kSecondTitle})
                        if (value.contains(title.toUtf8()))
                            titles << title;
                }
            sqlite3_finalize(st);
            st = nullptr;
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    titles.sort();
    return titles;
}

// Runs `sql` on a store file, behind the store's back; false when it fails.
bool onFile(const QString& path, const QByteArray& sql)
{
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Each session's stored text in a store file replaced by what `change` makes of it.
bool changeSessions(const QString& path, const std::function<QByteArray(const QByteArray&)>& change)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* write = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT rowid, value FROM elements WHERE key = 'chatSessions'", -1, &read, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "UPDATE elements SET value = ?2 WHERE rowid = ?1", -1, &write, nullptr) == SQLITE_OK;
    QList<std::pair<qint64, QByteArray>> rows;
    while (ok && sqlite3_step(read) == SQLITE_ROW)
        rows.append({sqlite3_column_int64(read, 0), change(QByteArray(static_cast<const char*>(sqlite3_column_blob(read, 1)),
                                                                      sqlite3_column_bytes(read, 1)))});
    for (const auto& [row, value] : rows) {
        sqlite3_bind_int64(write, 1, row);
        sqlite3_bind_blob(write, 2, value.constData(), int(value.size()), SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(write) == SQLITE_DONE;
        sqlite3_reset(write);
    }
    sqlite3_finalize(read);
    sqlite3_finalize(write);
    sqlite3_close(db);
    return ok && !rows.isEmpty();
}

// A store's sessions stored whole under their key, as an earlier version kept them.
bool storeSessionsWhole(const QString& path)
{
    QByteArray list;
    {
        UserDefaults store(path);
        const auto rows = store.elements(QStringLiteral("chatSessions"));
        if (!rows || rows->isEmpty())
            return false;
        QByteArrayList texts;
        for (const UserDefaults::Element& row : *rows)
            texts << row.text();
        list = '[' + texts.join(',') + ']';
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_exec(db, "DELETE FROM elements WHERE key = 'chatSessions'; "
                            "DELETE FROM element_parts WHERE key = 'chatSessions'", nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "UPDATE defaults SET kind = 0, value = ?1 WHERE key = 'chatSessions'", -1, &st, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_blob(st, 1, list.constData(), int(list.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) == 1;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

// In a phase's process, each message box the application shows (before its window, or after
// it at the quit) is said and answered: with the button that TEGU_BOX_ANSWER names, else with
// its default one.
void answerBoxes()
{
    if (qEnvironmentVariableIsEmpty(kPhaseVariable) || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    auto* look = new QTimer(QCoreApplication::instance());
    QObject::connect(look, &QTimer::timeout, [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || box->property("answered").toBool())
                continue;
            if (!box->property("said").toBool())
                say("PHASE-BOX " + (box->text() + QLatin1Char(' ') + box->informativeText()).toUtf8().replace('\n', ' '));
            box->setProperty("said", true);
            QAbstractButton* answer = box->defaultButton();
            const QString wanted = qEnvironmentVariable("TEGU_BOX_ANSWER");
            bool offer = false;
            for (QAbstractButton* button : box->buttons()) {
                if (!wanted.isEmpty() && button->text() == wanted)
                    answer = button;
                offer = offer || button->text() == QStringLiteral("换用这份数据");
            }
            // TEGU_HOLD_OFFER: the offer stays shown until that file exists (the test changes the
            // data folder meanwhile).
            const QString hold = qEnvironmentVariable("TEGU_HOLD_OFFER");
            if (offer && !hold.isEmpty() && !QFileInfo::exists(hold))
                continue;
            box->setProperty("answered", true);
            // TEGU_DAMAGE_BEFORE_TAKING: the file offered is damaged after it was looked at, before
            // it is taken (another program wrote over its start).
            const QString damaged = qEnvironmentVariable("TEGU_DAMAGE_BEFORE_TAKING");
            if (!damaged.isEmpty() && answer->text() == QStringLiteral("换用这份数据")) {
                QFile file(damaged);
                if (file.open(QIODevice::ReadWrite))
                    file.write(QByteArray(100, 'x'));
            }
            QMetaObject::invokeMethod(answer, &QAbstractButton::click, Qt::QueuedConnection);
        }
    });
    look->start(50);
}
Q_COREAPP_STARTUP_FUNCTION(answerBoxes)

} // namespace

class TestDataFolderDeleted : public QObject {
    Q_OBJECT

    static void start(QProcess& process, const QString& home, const QString& phase, const QString& boxAnswer = {})
    {
        QProcessEnvironment env = test::appPhaseEnvironment(home, kPhaseVariable, phase);
        if (!boxAnswer.isEmpty())
            env.insert(QStringLiteral("TEGU_BOX_ANSWER"), boxAnswer);
        // Windows of their own that take no keyboard from the other tests' on a shared display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QCoreApplication::applicationFilePath(), {});
    }

    // Reads the process's output into `out` until it holds `line` or the process ends; bounded.
    static bool waitForOutput(QProcess& process, QByteArray& out, const QByteArray& line, int ms = kStartMs)
    {
        return test::waitForOutput(process, out, line, ms);
    }

    static bool endedWell(QProcess& process, QByteArray& out, int ms = kStartMs)
    {
        return test::endedWell(process, out, ms);
    }

    static void stop(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process.processId()), SIGCONT);
        process.kill();
        process.waitForFinished();
    }

    static QString folderOf(const QString& home) { return home + QStringLiteral("/data/com.tegu"); }

    // The first start runs on the home; while it holds still its data folder is deleted and a
    // second start takes it. Both run on when this returns without a failure.
    static void secondTakesTheFolder(const QString& home, QProcess& first, QByteArray& firstOut, QProcess& second,
                                     QByteArray& secondOut)
    {
        start(first, home, QStringLiteral("idle"));
        QVERIFY2(waitForOutput(first, firstOut, "PHASE-READY"), firstOut.right(3000).constData());
        const pid_t firstPid = pid_t(first.processId());
        QVERIFY(::kill(firstPid, SIGSTOP) == 0);
        QVERIFY(QDir(folderOf(home)).removeRecursively());
        start(second, home, QStringLiteral("idle"));
        const bool secondOpened = waitForOutput(second, secondOut, "PHASE-READY");
        QVERIFY(::kill(firstPid, SIGCONT) == 0);
        QVERIFY2(secondOpened, secondOut.right(3000).constData());
    }
    static QString storeOf(const QString& home) { return folderOf(home) + QStringLiteral("/defaults.sqlite3"); }

    // The home's history as the fill start leaves it.
    static void fill(const QTemporaryDir& home)
    {
        QVERIFY(home.isValid());
        QByteArray out;
        QVERIFY2(test::runAppPhase(home.path(), kPhaseVariable, QStringLiteral("fill"), "PHASE-", 120000, &out),
                 out.right(3000).constData());
    }

    // Two starts on a filled home, the second in the folder deleted under the first; both are
    // stopped when this goes.
    struct TwoStarts {
        QTemporaryDir home;
        QProcess first;
        QByteArray firstOut;
        QProcess second;
        QByteArray secondOut;
        ~TwoStarts()
        {
            stop(second);
            stop(first);
        }
        void takeTheFolder()
        {
            fill(home);
            if (!QTest::currentTestFailed())
                secondTakesTheFolder(home.path(), first, firstOut, second, secondOut);
        }
    };

    // Reads the process's output until a line its window showed holds `words`; bounded.
    static bool waitForLine(QProcess& process, QByteArray& out, const QString& words, int ms = 20000)
    {
        QElapsedTimer waited;
        waited.start();
        while (!shownLine(out, words) && waited.elapsed() < ms && process.state() == QProcess::Running) {
            process.waitForReadyRead(100);
            out += process.readAll();
        }
        return shownLine(out, words);
    }
    static bool shownLine(const QByteArray& out, const QString& words)
    {
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("PHASE-LINE") && QString::fromUtf8(line).contains(words))
                return true;
        return false;
    }

private slots:
    void initTestCase() { test::failOnQtWarnings(); }

    // The folder deleted, then the application quits with no edit: at once, or after its looks at
    // the folder ran. The history is in the store the next start reads, and the quit did not ask.
    void aDeletedFolderGetsTheHistoryBack_data()
    {
        QTest::addColumn<bool>("waitForTheLook");
        QTest::newRow("quit at once") << false;
        QTest::newRow("quit after the folder was looked at") << true;
    }
    void aDeletedFolderGetsTheHistoryBack()
    {
        QFETCH(bool, waitForTheLook);
        QTemporaryDir home;
        fill(home);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(storedTitles(storeOf(home.path())).size(), kTitles.size());
        qsizetype storedSessions = 0;
        {
            UserDefaults filled(storeOf(home.path()));
            storedSessions = filled.elements(QStringLiteral("chatSessions")).value_or(UserDefaults::Elements()).size();
        }

        QProcess app;
        QByteArray appOut;
        const auto leave = qScopeGuard([&] { stop(app); });
        start(app, home.path(), QStringLiteral("idle"));
        QVERIFY2(waitForOutput(app, appOut, "PHASE-READY"), appOut.right(3000).constData());
        QVERIFY(QDir(folderOf(home.path())).removeRecursively());
        if (waitForTheLook) {
            // Back while it runs, with nothing edited.
            QElapsedTimer waited;
            waited.start();
            while (storedTitles(storeOf(home.path())).size() < kTitles.size() && waited.elapsed() < 15000)
                QTest::qWait(100);
            QVERIFY2(storedTitles(storeOf(home.path())).size() == kTitles.size(), appOut.right(3000).constData());
        }
        app.write("quit\n");
        QVERIFY2(endedWell(app, appOut), appOut.right(3000).constData());
        QVERIFY2(!appOut.contains("PHASE-ASKED"), appOut.right(3000).constData());

        QStringList expected = kTitles;
        expected.sort();
        QCOMPARE(storedTitles(storeOf(home.path())), expected);
        UserDefaults next(storeOf(home.path()));
        const auto sessions = next.elements(QStringLiteral("chatSessions"));
        QVERIFY(sessions.has_value());
        QCOMPARE(sessions->size(), storedSessions);
    }

    // The folder deleted and a second start taking it before the first looked again (the first
    // held still meanwhile): the first's window says its changes no longer reach the data, its
    // quit asks about the sessions not saved, and nothing of it lands in the second's store.
    void aStartThatTookTheFolderIsSaidAndTheQuitAsks()
    {
        TwoStarts starts;
        starts.takeTheFolder();
        if (QTest::currentTestFailed())
            return;
        auto& [home, first, firstOut, second, secondOut] = starts;

        // Said in the window's line, not only in the log.
        QVERIFY2(waitForLine(first, firstOut, QStringLiteral("另一个 TEGU 已在那里启动")), firstOut.right(3000).constData());

        first.write("quit\n");
        QVERIFY2(waitForOutput(first, firstOut, "PHASE-ASKED", 20000), firstOut.right(3000).constData());
        const QByteArray asked = firstOut.mid(firstOut.indexOf("PHASE-ASKED")).split('\n').first();
        QVERIFY2(asked.contains("另一个 TEGU 已在那里启动"), asked.constData());
        QVERIFY2(std::any_of(kTitles.cbegin(), kTitles.cend(), [&](const QString& title) { return asked.contains(title.toUtf8()); }),
                 asked.constData());
        QVERIFY2(endedWell(first, firstOut), firstOut.right(3000).constData());

        second.write("quit\n");
        QVERIFY2(endedWell(second, secondOut), secondOut.right(3000).constData());
        QVERIFY2(!secondOut.contains("PHASE-ASKED"), secondOut.right(3000).constData());
        // The second started empty and keeps its own data.
        QVERIFY(QFileInfo::exists(storeOf(home.path())));
        QCOMPARE(storedTitles(storeOf(home.path())), QStringList());
    }

    // The second start saves a session in the folder it took, then quits while the first runs
    // on: the first takes the folder back but never writes over the second's store. It writes
    // its own history to a file beside it and says where; its quit asks nothing. The second's
    // session is what the next start reads.
    void aStoreTheSecondStartMadeIsNeverWrittenOver()
    {
        TwoStarts starts;
        starts.takeTheFolder();
        if (QTest::currentTestFailed())
            return;
        auto& [home, first, firstOut, second, secondOut] = starts;
        second.write("save\n");
        QVERIFY2(waitForOutput(second, secondOut, "PHASE-SAVED"), secondOut.right(3000).constData());
        QVERIFY2(waitForLine(first, firstOut, QStringLiteral("另一个 TEGU 已在那里启动")), firstOut.right(3000).constData());

        second.write("quit\n");
        QVERIFY2(endedWell(second, secondOut), secondOut.right(3000).constData());
        QCOMPARE(storedTitles(storeOf(home.path())), QStringList{kSecondTitle});

        // The first, on its next looks at the folder: the second's store kept, its own beside it.
        QVERIFY2(waitForLine(first, firstOut, QStringLiteral("没有被覆盖")), firstOut.right(3000).constData());
        const QStringList beside = QDir(folderOf(home.path()))
                                       .entryList({QStringLiteral("defaults.sqlite3.saved-beside-*")}, QDir::Files)
                                       .filter(QRegularExpression(QStringLiteral("-\\d+$")));
        QCOMPARE(beside.size(), 1);
        const QString besidePath = QDir(folderOf(home.path())).filePath(beside.first());
        QVERIFY2(shownLine(firstOut, besidePath), firstOut.right(3000).constData());
        QStringList expected = kTitles;
        expected.sort();
        QTRY_COMPARE_WITH_TIMEOUT(storedTitles(besidePath), expected, 20000);

        first.write("quit\n");
        QVERIFY2(endedWell(first, firstOut), firstOut.right(3000).constData());
        QVERIFY2(!firstOut.contains("PHASE-ASKED"), firstOut.right(3000).constData());
        QCOMPARE(storedTitles(storeOf(home.path())), QStringList{kSecondTitle});
        QCOMPARE(storedTitles(besidePath), expected);
    }

    // The first start's history saved beside the second's store (as above): its quit says where
    // before it ends, and the next start names that file and offers to take it. Taken, the history
    // is the store again, whole, and the second's store is kept beside; declined, the file is kept
    // under another name and the start after is not asked again.
    void aStoreSavedBesideIsNamedAndOffered_data()
    {
        QTest::addColumn<bool>("take");
        QTest::addColumn<bool>("quitWaits"); // the first quits while the second runs, and waits for its save
        QTest::newRow("taken") << true << false;
        QTest::newRow("declined") << false << false;
        QTest::newRow("taken, after a quit that waited for its save") << true << true;
    }
    void aStoreSavedBesideIsNamedAndOffered()
    {
        QFETCH(bool, take);
        QFETCH(bool, quitWaits);
        if (quitWaits)
            qputenv("TEGU_QUIT_ANSWER", "wait");
        const auto unset = qScopeGuard([] { qunsetenv("TEGU_QUIT_ANSWER"); });
        TwoStarts starts;
        starts.takeTheFolder();
        if (QTest::currentTestFailed())
            return;
        auto& [home, first, firstOut, second, secondOut] = starts;
        const QString folder = folderOf(home.path());
        second.write("save\n");
        QVERIFY2(waitForOutput(second, secondOut, "PHASE-SAVED"), secondOut.right(3000).constData());
        QVERIFY2(waitForLine(first, firstOut, QStringLiteral("另一个 TEGU 已在那里启动")), firstOut.right(3000).constData());
        if (quitWaits) {
            first.write("quit\n");
            QVERIFY2(waitForOutput(first, firstOut, "PHASE-ASKED", 20000), firstOut.right(3000).constData());
        }
        second.write("quit\n");
        QVERIFY2(endedWell(second, secondOut), secondOut.right(3000).constData());
        if (!quitWaits)
            QVERIFY2(waitForLine(first, firstOut, QStringLiteral("没有被覆盖")), firstOut.right(3000).constData());
        else
            QVERIFY2(endedWell(first, firstOut), firstOut.right(3000).constData());
        const QStringList beside = QDir(folder)
                                       .entryList({QStringLiteral("defaults.sqlite3.saved-beside-*")}, QDir::Files)
                                       .filter(QRegularExpression(QStringLiteral("-\\d+$")));
        QCOMPARE(beside.size(), 1);
        const QString besidePath = QDir(folder).filePath(beside.first());
        QStringList history = kTitles;
        history.sort();
        QTRY_COMPARE_WITH_TIMEOUT(storedTitles(besidePath), history, 20000);

        // The quit says where this window's data went, before it ends.
        if (!quitWaits) {
            first.write("quit\n");
            QVERIFY2(endedWell(first, firstOut), firstOut.right(3000).constData());
        }
        const qsizetype box = firstOut.indexOf("PHASE-BOX");
        QVERIFY2(box >= 0, firstOut.right(3000).constData());
        QVERIFY2(firstOut.mid(box).split('\n').first().contains(besidePath.toUtf8()), firstOut.right(3000).constData());

        // The next start names the file before its window shows.
        QProcess next;
        QByteArray nextOut;
        const auto leave = qScopeGuard([&] { stop(next); });
        start(next, home.path(), QStringLiteral("idle"), take ? QStringLiteral("换用这份数据") : QStringLiteral("不换用"));
        QVERIFY2(waitForOutput(next, nextOut, "PHASE-READY"), nextOut.right(3000).constData());
        const qsizetype offered = nextOut.indexOf("PHASE-BOX");
        QVERIFY2(offered >= 0 && offered < nextOut.indexOf("PHASE-READY"), nextOut.right(3000).constData());
        QVERIFY2(nextOut.mid(offered).split('\n').first().contains(besidePath.toUtf8()), nextOut.right(3000).constData());
        next.write("quit\n");
        QVERIFY2(endedWell(next, nextOut), nextOut.right(3000).constData());
        QVERIFY(!QFileInfo::exists(besidePath));
        if (take) {
            // Whole: every session of the history, and only those.
            QCOMPARE(storedTitles(storeOf(home.path())), history);
            const QStringList kept =
                QDir(folder).entryList({QStringLiteral("defaults.sqlite3.replaced-*")}, QDir::Files).filter(
                    QRegularExpression(QStringLiteral("-\\d+$")));
            QCOMPARE(kept.size(), 1);
            QCOMPARE(storedTitles(QDir(folder).filePath(kept.first())), QStringList{kSecondTitle});
            return;
        }
        QCOMPARE(storedTitles(storeOf(home.path())), QStringList{kSecondTitle});
        QCOMPARE(storedTitles(besidePath + QStringLiteral(".declined")), history);
        // Not asked again.
        QProcess after;
        QByteArray afterOut;
        const auto leaveAfter = qScopeGuard([&] { stop(after); });
        start(after, home.path(), QStringLiteral("idle"));
        QVERIFY2(waitForOutput(after, afterOut, "PHASE-READY"), afterOut.right(3000).constData());
        after.write("quit\n");
        QVERIFY2(endedWell(after, afterOut), afterOut.right(3000).constData());
        QVERIFY2(!afterOut.contains("PHASE-BOX"), afterOut.right(3000).constData());
    }

    // A file saved beside the store is read before it is offered. One that cannot be read or
    // holds nothing is named and kept under another name, never offered; one offered says what it
    // and the store hold. One taken is put in place only when the store opens it: one that turns
    // out unreadable gives the store it replaced back, and says so. A take that the file system
    // refuses (the file marked immutable) is said in a window. The user's store is named each
    // time it is left aside or kept.
    void aSavedBesideFileIsReadBeforeItIsOffered_data()
    {
        QTest::addColumn<QString>("beside"); // good, damaged, empty, tables only
        QTest::addColumn<QString>("after");  // what happens once it is taken: -, taken, damaged, immutable
        QTest::addColumn<QStringList>("said"); // in the first window shown
        QTest::newRow("damaged") << QStringLiteral("damaged") << QStringLiteral("-")
                                 << QStringList{QStringLiteral("无法读取（文件已损坏"), QStringLiteral("不提供换用"),
                                                QStringLiteral(".unreadable")};
        QTest::newRow("empty (0 bytes)") << QStringLiteral("empty") << QStringLiteral("-")
                                         << QStringList{QStringLiteral("是空的"), QStringLiteral("不提供换用"), QStringLiteral(".empty")};
        QTest::newRow("tables only") << QStringLiteral("tables only") << QStringLiteral("-")
                                     << QStringList{QStringLiteral("是空的"), QStringLiteral("不提供换用"), QStringLiteral(".empty")};
        // Read and laid out as a store, but no session decodes as the load decodes it.
        const QStringList sessionsUnreadable{QStringLiteral("的会话都无法读取（没有能读取的会话（2 个会话无法读取））"),
                                             QStringLiteral("不提供换用"), QStringLiteral(".unreadable")};
        QTest::newRow("its sessions packed") << QStringLiteral("packed") << QStringLiteral("-") << sessionsUnreadable;
        QTest::newRow("its sessions in an extra column") << QStringLiteral("extra column") << QStringLiteral("-")
                                                         << sessionsUnreadable;
        // And what the store holds (below).
        const QStringList offered{QStringLiteral("它有：2 个会话，最新的是「另存的会话二」")};
        QTest::newRow("taken") << QStringLiteral("good") << QStringLiteral("taken") << offered;
        // Both sides' sessions stored whole under their key (the older layout).
        QTest::newRow("taken, both sides' sessions stored whole") << QStringLiteral("good, whole") << QStringLiteral("taken")
                                                                  << offered;
        QTest::newRow("taken, written over while offered") << QStringLiteral("good") << QStringLiteral("damaged") << offered;
        // A table the offer does not read, whose layout the store cannot write.
        QTest::newRow("taken, unreadable when opened") << QStringLiteral("good") << QStringLiteral("unopenable") << offered;
        QTest::newRow("taken, the file marked immutable") << QStringLiteral("good") << QStringLiteral("immutable") << offered;
    }
    void aSavedBesideFileIsReadBeforeItIsOffered()
    {
        QFETCH(QString, beside);
        QFETCH(QString, after);
        QFETCH(QStringList, said);
        QTemporaryDir home;
        fill(home);
        if (QTest::currentTestFailed())
            return;
        const QString folder = folderOf(home.path());
        const QString store = storeOf(home.path());
        const QString file = QDir(folder).filePath(QStringLiteral("defaults.sqlite3.saved-beside-20260101-120000"));
        const QStringList& besideTitles = kBesideTitles;
        const bool whole = beside.endsWith(QLatin1String(", whole"));
        qsizetype ours = 0;
        {
            UserDefaults filled(store);
            ours = filled.elements(QStringLiteral("chatSessions")).value_or(UserDefaults::Elements()).size();
        }
        if (beside.startsWith(QLatin1String("good")))
            said << QStringLiteral("现在的数据 %1 它有：%2 个会话，最新的是「").arg(store).arg(ours);
        if (beside != QLatin1String("empty") && beside != QLatin1String("tables only")) {
            UserDefaults saved(file);
            UserDefaults::Elements elements;
            for (qsizetype i = 0; i < besideTitles.size(); ++i) {
                ChatSession session;
                session.id = QUuid::createUuid();
                session.title = besideTitles.at(i);
                session.createdAt = QDateTime(QDate(2026, 1, 1), QTime(10 + int(i), 0), Qt::UTC);
                elements.append({session.id.toString(QUuid::WithoutBraces),
                                 QJsonDocument(session.toJson()).toJson(QJsonDocument::Compact)});
            }
            saved.setElements(QStringLiteral("chatSessions"), elements);
        } else if (beside == QLatin1String("empty")) {
            QFile empty(file);
            QVERIFY(empty.open(QIODevice::WriteOnly));
        } else {
            UserDefaults tablesOnly(file);
        }
        if (whole) {
            QVERIFY(storeSessionsWhole(file));
            QVERIFY(storeSessionsWhole(store));
            QCOMPARE(storedTitles(store).size(), kTitles.size());
        }
        // A newer writer's layout: the values packed, or moved to a column of their own.
        if (beside == QLatin1String("packed"))
            QVERIFY(changeSessions(file, [](const QByteArray& text) { return qCompress(text); }));
        if (beside == QLatin1String("extra column")) {
            QVERIFY(onFile(file, "ALTER TABLE elements ADD COLUMN body BLOB; UPDATE elements SET body = value"));
            QVERIFY(changeSessions(file, [](const QByteArray&) { return QByteArray("v2"); }));
        }
        if (beside == QLatin1String("damaged")) {
            QFile damaged(file);
            QVERIFY(damaged.open(QIODevice::ReadWrite));
            QVERIFY(damaged.size() > 8192);
            QVERIFY(damaged.seek(4096));
            damaged.write(QByteArray(4096, 'x'));
        }
        if (after == QLatin1String("damaged"))
            qputenv("TEGU_DAMAGE_BEFORE_TAKING", file.toUtf8());
        if (after == QLatin1String("unopenable"))
            QVERIFY(onFile(file, "DROP TABLE set_aside; CREATE TABLE set_aside (note TEXT)"));
        const auto unset = qScopeGuard([&] {
            qunsetenv("TEGU_DAMAGE_BEFORE_TAKING");
            test::setImmutable(file, false);
        });
        if (after == QLatin1String("immutable"))
            QVERIFY2(test::setImmutable(file, true), "chattr +i needs root on a filesystem that has the mark");

        QProcess next;
        QByteArray out;
        const auto leave = qScopeGuard([&] { stop(next); });
        start(next, home.path(), QStringLiteral("idle"), QStringLiteral("换用这份数据"));
        QVERIFY2(waitForOutput(next, out, "PHASE-READY"), out.right(3000).constData());
        next.write("quit\n");
        QVERIFY2(endedWell(next, out), out.right(3000).constData());
        QList<QByteArray> boxes;
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("PHASE-BOX"))
                boxes << line;
        QVERIFY2(!boxes.isEmpty(), out.right(3000).constData());
        const QString first = QString::fromUtf8(boxes.first());
        QVERIFY2(first.contains(file), qPrintable(first));
        for (const QString& words : said)
            QVERIFY2(first.contains(words), qPrintable(first));

        QStringList history = kTitles;
        history.sort();
        const QStringList kept = QDir(folder)
                                     .entryList({QStringLiteral("defaults.sqlite3.replaced-*")}, QDir::Files)
                                     .filter(QRegularExpression(QStringLiteral("-\\d+$")));
        if (after == QLatin1String("taken")) {
            // The store left aside is named.
            QCOMPARE(kept.size(), 1);
            QVERIFY2(boxes.size() == 2 && boxes.last().contains(QDir(folder).filePath(kept.first()).toUtf8()), out.right(3000).constData());
            QCOMPARE(storedTitles(QDir(folder).filePath(kept.first())), history);
            QCOMPARE(storedTitles(store), besideTitles);
            return;
        }
        // The user's store is the one opened, whole, and none is left aside as replaced.
        QCOMPARE(storedTitles(store), history);
        QVERIFY2(kept.isEmpty(), qPrintable(kept.join(' ')));
        if (after == QLatin1String("immutable")) {
            QVERIFY2(boxes.size() == 2 && boxes.last().contains("无法换用另存的数据") && boxes.last().contains(store.toUtf8()),
                     out.right(3000).constData());
            QVERIFY(QFileInfo::exists(file));
            return;
        }
        QVERIFY(!QFileInfo::exists(file));
        if (after == QLatin1String("damaged")) {
            // Read again when chosen: not taken, said, and kept under a name not offered again.
            const QString last = QString::fromUtf8(boxes.last());
            QVERIFY2(boxes.size() == 2 && last.contains(QStringLiteral("选择换用时发现另存的数据无法读取")) && last.contains(store)
                         && last.contains(file + QStringLiteral(".unreadable")),
                     qPrintable(last));
            QVERIFY(QFileInfo::exists(file + QStringLiteral(".unreadable")));
        }
        if (after == QLatin1String("unopenable")) {
            // Said, naming both: the store back in place, and where the file taken is kept.
            const QString last = QString::fromUtf8(boxes.last());
            QVERIFY2(boxes.size() == 2 && last.contains(QStringLiteral("换用的数据打开时无法读取")) && last.contains(store),
                     qPrintable(last));
            const QStringList aside = QDir(folder).entryList({QStringLiteral("defaults.sqlite3.unreadable-*")}, QDir::Files);
            QVERIFY2(!aside.isEmpty() && last.contains(QDir(folder).filePath(aside.first())), qPrintable(last));
        }
        // Not offered nor named again.
        QProcess again;
        QByteArray againOut;
        const auto leaveAgain = qScopeGuard([&] { stop(again); });
        start(again, home.path(), QStringLiteral("idle"));
        QVERIFY2(waitForOutput(again, againOut, "PHASE-READY"), againOut.right(3000).constData());
        again.write("quit\n");
        QVERIFY2(endedWell(again, againOut), againOut.right(3000).constData());
        QVERIFY2(!againOut.contains("PHASE-BOX"), againOut.right(3000).constData());
    }

    // The offer held shown while the file offered, or the folder, changes; then 换用. The file is
    // read again when chosen, and nothing is renamed unless this start still holds the folder.
    // Deleted, or its sessions made unreadable: not taken, said, and the user's store is the one
    // opened. The folder moved away and made again by a second start that saved there (the file
    // offered put back in it): the second's store stays, nothing there is renamed, and this start
    // says why and ends without opening it.
    void aFileOrFolderChangedWhileOfferedIsNotTaken_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("said"); // in the window after the offer
        QTest::newRow("the file deleted") << QStringLiteral("deleted") << QStringLiteral("选择换用时发现另存的数据已不在");
        QTest::newRow("its sessions packed") << QStringLiteral("packed")
                                             << QStringLiteral("选择换用时发现另存的数据的会话都无法读取");
        QTest::newRow("the folder taken by another start")
            << QStringLiteral("taken") << QStringLiteral("另一个 TEGU 已在那里启动，所以没有换用，也没有改动任何文件");
    }
    void aFileOrFolderChangedWhileOfferedIsNotTaken()
    {
        QFETCH(QString, change);
        QFETCH(QString, said);
        QTemporaryDir home;
        fill(home);
        if (QTest::currentTestFailed())
            return;
        const QString folder = folderOf(home.path());
        const QString store = storeOf(home.path());
        const QString file = QDir(folder).filePath(QStringLiteral("defaults.sqlite3.saved-beside-20260101-120000"));
        {
            UserDefaults saved(file);
            UserDefaults::Elements elements;
            for (const QString& title : kBesideTitles) {
                ChatSession session;
                session.id = QUuid::createUuid();
                session.title = title;
                session.createdAt = QDateTime::currentDateTimeUtc();
                elements.append({session.id.toString(QUuid::WithoutBraces),
                                 QJsonDocument(session.toJson()).toJson(QJsonDocument::Compact)});
            }
            saved.setElements(QStringLiteral("chatSessions"), elements);
        }
        const QString go = QDir(home.path()).filePath(QStringLiteral("answer-the-offer"));
        qputenv("TEGU_HOLD_OFFER", go.toUtf8());
        const auto unset = qScopeGuard([] { qunsetenv("TEGU_HOLD_OFFER"); });

        QProcess next;
        QByteArray out;
        QProcess second;
        QByteArray secondOut;
        const auto leave = qScopeGuard([&] {
            stop(second);
            stop(next);
        });
        start(next, home.path(), QStringLiteral("idle"), QStringLiteral("换用这份数据"));
        QVERIFY2(waitForOutput(next, out, "PHASE-BOX"), out.right(3000).constData());
        QVERIFY2(out.contains(QStringLiteral("换用这份数据吗").toUtf8()), out.right(3000).constData());
        if (change == QLatin1String("deleted"))
            QVERIFY(QFile::remove(file));
        if (change == QLatin1String("packed"))
            QVERIFY(changeSessions(file, [](const QByteArray& text) { return qCompress(text); }));
        if (change == QLatin1String("taken")) {
            const QString gone = folder + QStringLiteral(".gone");
            QVERIFY(QDir().rename(folder, gone));
            start(second, home.path(), QStringLiteral("idle"));
            QVERIFY2(waitForOutput(second, secondOut, "PHASE-READY"), secondOut.right(3000).constData());
            second.write("save\n");
            QVERIFY2(waitForOutput(second, secondOut, "PHASE-SAVED"), secondOut.right(3000).constData());
            QCOMPARE(storedTitles(store), QStringList{kSecondTitle});
            QVERIFY(QFile::copy(QDir(gone).filePath(QFileInfo(file).fileName()), file));
        }
        {
            QFile answer(go);
            QVERIFY(answer.open(QIODevice::WriteOnly));
        }
        if (change == QLatin1String("taken")) {
            // This start ends without opening the store.
            QVERIFY2(next.waitForFinished(kStartMs), out.right(3000).constData());
            out += next.readAll();
            QVERIFY2(!out.contains("PHASE-READY"), out.right(3000).constData());
            QCOMPARE(next.exitCode(), 1);
        } else {
            QVERIFY2(waitForOutput(next, out, "PHASE-READY"), out.right(3000).constData());
            next.write("quit\n");
            QVERIFY2(endedWell(next, out), out.right(3000).constData());
        }
        QList<QByteArray> boxes;
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("PHASE-BOX"))
                boxes << line;
        QVERIFY2(boxes.size() == 2, out.right(3000).constData());
        const QString last = QString::fromUtf8(boxes.last());
        QVERIFY2(last.contains(said) && last.contains(store), qPrintable(last));
        const QStringList kept = QDir(folder).entryList({QStringLiteral("defaults.sqlite3.replaced-*")}, QDir::Files);
        QVERIFY2(kept.isEmpty(), qPrintable(kept.join(' ')));
        if (change == QLatin1String("taken")) {
            QCOMPARE(storedTitles(store), QStringList{kSecondTitle});
            QCOMPARE(storedTitles(file), kBesideTitles);
            second.write("quit\n");
            QVERIFY2(endedWell(second, secondOut), secondOut.right(3000).constData());
            QCOMPARE(storedTitles(store), QStringList{kSecondTitle});
            return;
        }
        QStringList history = kTitles;
        history.sort();
        QCOMPARE(storedTitles(store), history);
        if (change == QLatin1String("packed"))
            QVERIFY(QFileInfo::exists(file + QStringLiteral(".unreadable")));
    }

    // The data folder replaced by a file for a while: the window names the file in its way (no
    // other start is there), and once the file is removed the history is written back within
    // seconds, with no edit, though the writes had failed for long enough to try only every few
    // seconds.
    void aFileWhereTheFolderWasIsSaidAndTheHistoryComesBack()
    {
        QTemporaryDir home;
        fill(home);
        if (QTest::currentTestFailed())
            return;
        QProcess app;
        QByteArray appOut;
        const auto leave = qScopeGuard([&] { stop(app); });
        start(app, home.path(), QStringLiteral("idle"));
        QVERIFY2(waitForOutput(app, appOut, "PHASE-READY"), appOut.right(3000).constData());
        const QString folder = folderOf(home.path());
        QVERIFY(QDir(folder).removeRecursively());
        {
            QFile file(folder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QElapsedTimer replaced;
        replaced.start();
        QVERIFY2(waitForLine(app, appOut, QStringLiteral("%1 是一个文件").arg(folder)), appOut.right(3000).constData());
        while (replaced.elapsed() < 12000) {
            app.waitForReadyRead(100);
            appOut += app.readAll();
        }
        QVERIFY2(!shownLine(appOut, QStringLiteral("另一个 TEGU")), appOut.right(3000).constData());

        QVERIFY(QFile::remove(folder));
        QStringList expected = kTitles;
        expected.sort();
        QElapsedTimer removed;
        removed.start();
        while (storedTitles(storeOf(home.path())) != expected && removed.elapsed() < 30000) {
            app.waitForReadyRead(100);
            appOut += app.readAll();
        }
        qInfo("the history was back %lld ms after the file was removed", removed.elapsed());
        QVERIFY2(storedTitles(storeOf(home.path())) == expected && removed.elapsed() <= 10000,
                 appOut.right(3000).constData());
        app.write("quit\n");
        QVERIFY2(endedWell(app, appOut), appOut.right(3000).constData());
        QVERIFY2(!appOut.contains("PHASE-ASKED"), appOut.right(3000).constData());
    }
};

int main(int argc, char** argv)
{
    return test::phaseTestMain<TestDataFolderDeleted>(
        argc, argv, kPhaseVariable, [](int phaseArgc, char** phaseArgv, const QByteArray& phase) {
            if (phase == "fill")
                return fillPhase(phaseArgc, phaseArgv);
            if (phase == "idle")
                return idlePhase(phaseArgc, phaseArgv);
            return 2;
        });
}

#include "test_data_folder_deleted.moc"
