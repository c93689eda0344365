// A quit while a tool round runs, and what the next start finds of it. The test starts its
// own executable twice on one home; each run goes through the application's own start-up:
//   quit:   the chat's model (a loopback server in the same process) asks for a command that
//           runs for a long time; once it runs, the application quits. Another session holds an
//           answer stored as loading, as a killed run leaves it.
//   reopen: the round is stored as interrupted (the call's record stopped with the time the
//           command ran, no "no result" answer, no further request, nothing loading), and so
//           is the other session's answer.

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/records.h"
#include "common/test_main.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "state/app_state.h"
#include "tools/dispatch/tool_executor.h"
#include "tools/executors/command_executor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::RecordedRequest;
using tegu::test::ScriptedReply;

namespace {

const char* const kPhaseVariable = "TEGU_QUIT_ROUND_PHASE";
const QString kUserText = QStringLiteral("run the long command");
const QString kLeftLoadingTitle = QStringLiteral("killed earlier");
constexpr int kRunBeforeQuitMs = 1500;

struct Phase {
    TeguApp& app;
    int status = 0;

    bool check(bool ok, const QString& what)
    {
        if (!ok) {
            std::printf("QUIT-FAIL %s\n", qPrintable(what));
            std::fflush(stdout);
            status = 1;
        }
        return ok;
    }
};

const ChatSession* sessionTitled(const AppState& state, const QString& title)
{
    for (qsizetype i = 0; i < state.chatSessionCount(); ++i)
        if (state.chatSessionAt(i).title == title)
            return &state.chatSessionAt(i);
    return nullptr;
}

void quitDuringCommand(Phase& p)
{
    AppState& state = p.app.appState();
    // Kept past the phase: a request the quit would start still finds its server.
    auto* server = new LoopbackServer(&p.app);
    if (!p.check(server->listen(), QStringLiteral("loopback server")))
        return;
    server->answerWith([](const RecordedRequest&) {
        const QString arguments = QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("command"), QStringLiteral("sleep 60")}}).toJson(QJsonDocument::Compact));
        return ScriptedReply::sse(QList<QJsonObject>{
            ScriptedReply::toolCallChunk(0, QStringLiteral("call_long"), QStringLiteral("cmd_execute"), arguments)});
    });
    AIModel model = test::model(QStringLiteral("Loopback"));
    model.address = server->url();
    model.token = QStringLiteral("sk-quit");
    model.tool_call = true;
    state.setModels({model});

    // An answer a killed run left loading, in a session of its own.
    ChatSession leftLoading = test::session(kLeftLoadingTitle, {test::message(Message::MessageRole::user, QStringLiteral("hi"))});
    Message placeholder = test::message(Message::MessageRole::assistant, QString());
    placeholder.isLoading = true;
    leftLoading.messages.append(placeholder);
    QList<ChatSession> sessions = {leftLoading};

    ChatSession chat = test::session(QStringLiteral("chat"));
    chat.selectedModelId = model.id;
    chat.selectedToolIds = {QStringLiteral("cmd-execute")};
    chat.authorizedToolTypes = {QStringLiteral("cmd-execute")};
    sessions.prepend(chat);
    state.setChatSessions(sessions);
    state.setCurrentSessionId(chat.id);
    state.saveData();

    p.app.chatEngine().sendMessage(kUserText, std::nullopt);
    const bool running = QTest::qWaitFor(
        [&] { return !CommandExecutor::shared().runningCommands(chat.id).isEmpty(); }, 30000);
    p.check(running, QStringLiteral("the command runs"));
    p.check(server->requestCount() == 1, QStringLiteral("one request before the quit"));
    // it runs a while before the quit ends it
    QTest::qWait(kRunBeforeQuitMs);
}

void reopen(Phase& p)
{
    const AppState& state = p.app.appState();
    const ChatSession* chat = sessionTitled(state, QStringLiteral("chat"));
    if (!p.check(chat != nullptr, QStringLiteral("the conversation is stored")))
        return;
    const QList<Message>& messages = chat->messages;
    QStringList shape;
    for (const Message& m : messages)
        shape.append(Message::rawValue(m.role) + QLatin1Char(':') + m.content.left(40)
                     + (m.isLoading ? QStringLiteral(" (loading)") : QString()));
    // The question and the answer that asked for the command: no answer for the call, no
    // further request's placeholder.
    if (!p.check(messages.size() == 2 && messages.at(0).content == kUserText,
                 QStringLiteral("the question and the asking answer only: ") + shape.join(QStringLiteral(" | "))))
        return;
    const Message& asking = messages.at(1);
    p.check(!asking.isLoading, QStringLiteral("the asking answer is not loading"));
    p.check(asking.content.isEmpty() && asking.displayMsg == ConversationEngine::kInterruptedNotice,
            QStringLiteral("the asking answer says it was interrupted: ") + asking.content + QLatin1Char('/')
                + asking.displayMsg.value_or(QString()));
    if (!p.check(asking.toolCalls && asking.toolCalls->size() == 1, QStringLiteral("the call's record")))
        return;
    const Message::ToolCallInfo& call = asking.toolCalls->first();
    const QMap<QString, QString> infos = call.infos.value_or(QMap<QString, QString>());
    p.check(!call.isLoading && infos.value(QStringLiteral("status")) == QLatin1String("stopped")
                && infos.value(QStringLiteral("waitingForCompletion")) == QLatin1String("false"),
            QStringLiteral("the command's record ended as stopped"));
    p.check(call.error.value_or(QString()) != ToolReporter::kNoResultText,
            QStringLiteral("no \"no result\" on the card"));
    // how long it ran, from its start to the quit
    const double ran = call.duration.value_or(0);
    p.check(ran >= kRunBeforeQuitMs / 1000.0 && ran < 60, QStringLiteral("the command's run time is stored: %1 s").arg(ran));

    const ChatSession* left = sessionTitled(state, kLeftLoadingTitle);
    if (!p.check(left != nullptr && left->messages.size() == 2, QStringLiteral("the other session is stored")))
        return;
    const Message& answer = left->messages.last();
    p.check(!answer.isLoading && answer.displayMsg == ConversationEngine::kInterruptedNotice,
            QStringLiteral("an answer stored loading shows as interrupted"));
}

int runPhase(int argc, char** argv, const QByteArray& phase)
{
    return test::runPhaseInApp<Phase>(argc, argv, [&](Phase& p) {
        if (phase == "quit")
            quitDuringCommand(p);
        else
            reopen(p);
    });
}

} // namespace

class TestQuitDuringToolRound : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    bool run(const QString& phase) { return tegu::test::runAppPhase(m_home.path(), kPhaseVariable, phase, "QUIT-FAIL"); }

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void roundRunningAtQuitIsStoredInterrupted()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(run(QStringLiteral("quit")));
        QVERIFY(run(QStringLiteral("reopen")));
    }
};

int main(int argc, char** argv)
{
    return tegu::test::phaseTestMain<TestQuitDuringToolRound>(argc, argv, kPhaseVariable, runPhase);
}

#include "test_quit_during_tool_round.moc"
