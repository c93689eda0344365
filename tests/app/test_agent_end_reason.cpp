// A local agent that ends after its start, in the application's own start-up (a child process of
// this test): the chat window's 更多 menu says why, whole, inside the window.

#include "common/app_phase.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/test_main.h"
#include "common/wait.h"

#include "app/application_main.h"
#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "protocols/acp_service.h"
#include "state/app_state.h"

#include <QFile>
#include <QTemporaryDir>

using namespace tegu;
using namespace tegu::test;

namespace {

// Runs one executable in two roles, chosen in main by the phase variable. The parent role is a Qt
// test that starts the same program again as a child with the variable set; the child runs the
// real application, adds a scripted agent, waits for it to start, makes it end and looks for the
// reason in the menu. The child reports through printed lines beginning with AGENT and through its
// exit status, which the parent turns into the test's verdict.
constexpr char kPhaseVariable[] = "TEGU_AGENT_END_PHASE";
const QString kEnded = QStringLiteral("智能体已结束: Agent process exited with code 5");

int agentEnds(int argc, char** argv)
{
    // Stays 1 if the start-up callback never runs, so an application that fails before it cannot
    // pass.
    int status = 1;
    QTemporaryDir dir;
    // Only a path at first: the file must not exist while the agent starts.
    const QString exitFile = dir.filePath(QStringLiteral("exit-now"));
    runApplication(argc, argv, [&](TeguApp& app) {
        // The checks sit in a lambda of their own so that each early return still reaches the quit
        // below; otherwise a failed check would leave the event loop running.
        status = [&] {
            AppState& state = AppState::shared();
            ACPService::setAnswerTimeoutMs(30000); // a loaded machine may be slow to start the agent
            state.addACPClient(QStringLiteral(TEGU_SOURCE_DIR "/tests/protocols/peers/fixture_agent.py"),
                               QStringLiteral("ends"), {{QStringLiteral("ACP_AGENT_EXIT_FILE"), exitFile}});
            // The client's model, which the store mirrors for it.
            const AIModel agent = state.models().last();
            ChatSession chat = test::session(QStringLiteral("agent"));
            chat.selectedModelId = agent.id;
            state.insertChatSession(0, chat);
            state.switchToSession(chat.id);

            const ChatViewState& view = *app.chatEngine().state();
            // The comma expression prints the message and then returns the number after it, so the
            // exit status tells which step failed.
            if (!waitUntil([&] { return view.acpInitializationStatus().startsWith(QStringLiteral("初始化完成")); }, 60000))
                return say(("AGENT-FAIL the agent did not start: " + view.acpInitializationStatus() + " current="
                            + (state.currentSessionId() == chat.id ? "agent" : "other") + " model=" + agent.name)
                               .toUtf8()),
                       2;
            // Opening for writing creates the empty file, and the temporary closes it at once.
            // Doing this only after the reported start makes it an end after start, not a failed
            // start.
            QFile(exitFile).open(QIODevice::WriteOnly);
            if (!waitUntil([&] { return view.acpInitializationStatus() == kEnded; }, 30000))
                return say(("AGENT-FAIL the end was not said: " + view.acpInitializationStatus()).toUtf8()), 3;

            QQuickWindow* window = app.mainWindow();
            const QList<QQuickItem*> pills = shownItems(window->contentItem(), QStringLiteral("statusMenuPill"));
            if (pills.isEmpty() || !QTest::qWaitForWindowExposed(window))
                return say("AGENT-FAIL no 更多 button"), 4;
            QTest::mouseClick(window, Qt::LeftButton, {}, sceneRect(pills.first()).center());
            QQuickItem* menu = nullptr;
            QQuickItem* drawn = nullptr;
            if (!waitUntil([&] { return (menu = openPopupItem(window, QStringLiteral("statusMenu"))) != nullptr; }, 10000))
                return say("AGENT-FAIL the 更多 menu did not open"), 5;
            // The width is awaited too, as an item that has not been laid out has no useful
            // rectangle to measure.
            if (!waitUntil([&] { return (drawn = findDrawnText(menu, kEnded)) && drawn->width() > 0; }, 10000))
                return say("AGENT-FAIL the menu does not show the end"), 5;
            const QRect at = sceneRect(drawn);
            say(QStringLiteral("AGENT line at %1,%2 %3x%4 truncated=%5")
                    .arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height())
                    .arg(drawn->property("truncated").toBool())
                    .toUtf8());
            if (drawn->property("truncated").toBool())
                return say("AGENT-FAIL the reason is cut"), 6;
            // Both rectangles are in scene coordinates. In a window 800 wide, a line at x 700 with
            // width 150 would reach past the edge and return 7.
            if (!QRect(QPoint(0, 0), window->size()).contains(at))
                return say("AGENT-FAIL the reason is drawn outside the window"), 7;
            return 0;
        }();
        QCoreApplication::quit();
    });
    return status;
}

} // namespace

class TestAgentEndReason : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void endedAgentIsSaidWholeInTheMenu()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QByteArray output;
        const bool ok = runAppPhase(home.path(), kPhaseVariable, QStringLiteral("ends"), "AGENT-FAIL", 150000, &output);
        // Echoed before the checks, because a failing QVERIFY leaves the function and the child's
        // messages would be lost.
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("AGENT"))
                qInfo("%s", line.constData());
        }
        QVERIFY(ok);
        QVERIFY(output.contains("AGENT line at"));
    }
};

int main(int argc, char** argv)
{
    // Tested before any application object exists, since the child's is made by its own start-up.
    // Only emptiness matters here; the value is not read.
    if (!qgetenv(kPhaseVariable).isEmpty())
        return agentEnds(argc, argv);
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestAgentEndReason tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_agent_end_reason.moc"
