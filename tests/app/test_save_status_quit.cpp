// A quit with changes not yet in, through the application's own start-up (runApplication, as
// main() does) in a child process: another connection holds the store's write lock when a new
// session is saved and the quit comes. The window comes back with the question, naming the
// session and the cause; waiting, the application quits by itself once the lock goes and the
// session is on disk; quitting without them ends at once, though the lock is still held, and
// nothing then says they were saved.

#include "common/app_phase.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"

#include "app/application_main.h"
#include "app/save_status.h"
#include "app/tegu_app.h"
#include "platform/paths.h"
#include "state/app_state.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <sqlite3.h>

using namespace tegu;

namespace {

constexpr char kPhaseVariable[] = "TEGU_SAVE_STATUS_QUIT_PHASE";
const QString kTitle = QStringLiteral("断电前的笔记");

using test::say;

QString storePath() { return paths::dataRoot() + QStringLiteral("/defaults.sqlite3"); }

// The question's text in the window once it is up and shown, else null.
QQuickItem* questionShown(TeguApp& app)
{
    QQuickWindow* window = app.mainWindow();
    if (!window || !window->isVisible() || !app.saveStatus().quitQuestion())
        return nullptr;
    QQuickItem* text = test::findItem(window->contentItem(), QStringLiteral("unsavedQuitText"));
    return text && text->isVisible() ? text : nullptr;
}

QQuickItem* button(TeguApp& app, const char* name)
{
    return test::findItem(app.mainWindow()->contentItem(), QString::fromLatin1(name));
}

// Saves a new session while another connection holds the store, quits, and answers the question.
int quitPhase(int argc, char** argv, bool wait)
{
    sqlite3* holder = nullptr;
    bool asked = false;
    const int exitCode = runApplication(argc, argv, [&](TeguApp& app) {
        // The application's own start-up writes may hold the store for a moment (long under load).
        if (sqlite3_open(QFile::encodeName(storePath()).constData(), &holder) != SQLITE_OK
            || sqlite3_busy_timeout(holder, 60000) != SQLITE_OK
            || sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            say("PHASE-FAIL the store could not be held");
            QCoreApplication::exit(2);
            return;
        }
        AppState& state = app.appState();
        ChatSession session;
        session.id = QUuid::createUuid();
        session.title = kTitle;
        session.createdAt = QDateTime::currentDateTimeUtc();
        state.insertChatSession(0, session);
        state.saveData();
        say("PHASE-SAVED " + session.id.toString(QUuid::WithoutBraces).toUpper().toUtf8());
        auto* watch = new QTimer(&app);
        QObject::connect(watch, &QTimer::timeout, &app, [&app, &asked, &holder, watch, wait] {
            QQuickItem* text = questionShown(app);
            // Asked once the failed writes hold the new session too.
            if (!text || !text->property("text").toString().contains(QStringLiteral("另一个程序占用"))
                || !text->property("text").toString().contains(kTitle))
                return;
            watch->stop();
            asked = true;
            say("PHASE-ASKED " + text->property("text").toString().toUtf8().replace('\n', ' '));
            QQuickItem* answer = button(app, wait ? "unsavedQuitWait" : "unsavedQuitDiscard");
            if (!answer) {
                say("PHASE-FAIL no button");
                return;
            }
            QMetaObject::invokeMethod(answer, "clicked");
            if (wait)
                QTimer::singleShot(500, &app, [&holder] {
                    say("PHASE-RELEASED");
                    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
                });
        });
        watch->start(50);
        QCoreApplication::quit();
    });
    sqlite3_close(holder);
    if (!asked) {
        say("PHASE-FAIL the quit asked nothing");
        return 3;
    }
    return exitCode;
}

// Whether the stored sessions hold the session of that id.
bool storedSession(const QString& home, const QByteArray& id)
{
    sqlite3* db = nullptr;
    const QByteArray path = QFile::encodeName(home + QStringLiteral("/data/com.tegu/defaults.sqlite3"));
    bool found = false;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM elements WHERE key = 'chatSessions' AND id = ?1", -1, &st,
                               nullptr)
            == SQLITE_OK) {
            sqlite3_bind_text(st, 1, id.constData(), int(id.size()), SQLITE_STATIC);
            found = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return found;
}

} // namespace

class TestSaveStatusQuit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void quitWithChangesNotIn_data()
    {
        QTest::addColumn<bool>("wait");
        QTest::newRow("wait for them") << true;
        QTest::newRow("quit without them") << false;
    }
    void quitWithChangesNotIn()
    {
        QFETCH(bool, wait);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcess app;
        QProcessEnvironment env = tegu::test::appPhaseEnvironment(home.path(), kPhaseVariable,
                                                                  wait ? QStringLiteral("wait") : QStringLiteral("discard"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(app.waitForFinished(120000));
        const QByteArray out = app.readAll();
        // The child's phases and how it ended: a failure message holds a thousand characters at most.
        QByteArray ended = app.exitStatus() == QProcess::NormalExit ? "exit code " : "crashed, signal ";
        ended += QByteArray::number(app.exitCode());
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("PHASE-") || line.startsWith("[App]"))
                ended += "; " + line.left(300);
        QVERIFY2(app.exitStatus() == QProcess::NormalExit && app.exitCode() == 0, ended.constData());
        QVERIFY2(out.contains("PHASE-ASKED"), out.right(4000).constData());
        const QByteArray asked = out.mid(out.indexOf("PHASE-ASKED")).split('\n').first();
        QVERIFY2(asked.contains(QStringLiteral("会话「%1」").arg(kTitle).toUtf8()), asked.constData());
        QVERIFY2(asked.contains("原因：数据文件正被另一个程序占用"), asked.constData());
        const qsizetype at = out.indexOf("PHASE-SAVED ");
        QVERIFY(at >= 0);
        const QByteArray id = out.mid(at + 12).split('\n').first().trimmed();
        QCOMPARE(storedSession(home.path(), id), wait);
        // Changes given up are not said to be saved, neither in the log nor in the window.
        if (!wait)
            QVERIFY2(!out.contains("之前未保存的更改已全部保存"), out.right(4000).constData());
    }
};

int main(int argc, char** argv)
{
    const QByteArray phase = qgetenv(kPhaseVariable);
    if (phase == "wait" || phase == "discard")
        return quitPhase(argc, argv, phase == "wait");
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestSaveStatusQuit tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_save_status_quit.moc"
