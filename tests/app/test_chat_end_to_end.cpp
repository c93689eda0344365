// A conversation with a tool in the running application, and what a restart finds of it.
// The test starts its own executable twice on one home; each run goes through the
// application's own start-up (runApplication, as main() does) and drives the shown window
// with key and mouse events:
//   converse: adds a model through the settings form against a loopback OpenAI-compatible
//             server in the same process, finds it the chat's model, picks the command tool,
//             types a message, approves the command the streamed answer asks for and waits
//             for the final streamed answer; then quits like the user would.
//   reopen:   starts on what the first run stored and finds the transcript, the window's
//             rows and the chosen model again.

#include "app_phase_run.h"
#include "common/qt_warnings.h"
#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/quick_items.h"
#include "common/test_main.h"

#include "app/application_main.h"
#include "app/tegu_app.h"
#include "state/app_state.h"
#include "views/chat/chat_screen.h"
#include "views/settings/settings_view_model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using tegu::test::findItem;
using tegu::test::LoopbackServer;
using tegu::test::RecordedRequest;
using tegu::test::ScriptedReply;

namespace {

const char* const kPhaseVariable = "TEGU_E2E_PHASE";
const QString kModelName = QStringLiteral("Loopback");
const QString kUserText = QStringLiteral("please run echo");
const QString kToolOutput = QStringLiteral("hello-from-tool");
const QStringList kFinalPieces = {QStringLiteral("The command "), QStringLiteral("printed "),
                                  QStringLiteral("**hello-from-tool**"), QStringLiteral(".")};

// --- the driven application (a child process) ----------------------------------------------------

// One failed expectation ends the phase: the reason on standard output, exit status 1.
struct Phase {
    TeguApp& app;
    int status = 0;

    bool check(bool ok, const QString& what)
    {
        if (!ok) {
            std::printf("E2E-FAIL %s\n", qPrintable(what));
            std::fflush(stdout);
            status = 1;
        }
        return ok;
    }
    QQuickItem* item(const QString& name) const { return findItem(app.mainWindow()->contentItem(), name); }
    bool waitForItem(const QString& name, int ms = 15000) const
    {
        return QTest::qWaitFor([&] { QQuickItem* i = item(name); return i && i->isVisible(); }, ms);
    }
    void click(QQuickItem* target) const
    {
        const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseClick(app.mainWindow(), Qt::LeftButton, {}, centre);
    }
    ChatScreen* screen() const
    {
        QQuickItem* view = item(QStringLiteral("chatScreen"));
        return view ? view->property("screen").value<ChatScreen*>() : nullptr;
    }
    const ChatSession* current() const
    {
        const auto id = app.appState().currentSessionId();
        return id ? app.appState().findSession(*id) : nullptr;
    }
};

QJsonObject toolCallChunk(const QString& command)
{
    const QJsonObject function{{QStringLiteral("name"), QStringLiteral("cmd_execute")},
                               {QStringLiteral("arguments"),
                                QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("command"), command}})
                                                      .toJson(QJsonDocument::Compact))}};
    return ScriptedReply::chunk({{QStringLiteral("tool_calls"),
                                  QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                                         {QStringLiteral("id"), QStringLiteral("call_e2e_1")},
                                                         {QStringLiteral("type"), QStringLiteral("function")},
                                                         {QStringLiteral("function"), function}}}}});
}

bool hasToolResult(const RecordedRequest& r)
{
    for (const QJsonValue& m : r.json().value(QStringLiteral("messages")).toArray())
        if (m.toObject().value(QStringLiteral("role")).toString() == QLatin1String("tool"))
            return true;
    return false;
}

bool offersCommandTool(const RecordedRequest& r)
{
    for (const QJsonValue& t : r.json().value(QStringLiteral("tools")).toArray())
        if (t.toObject().value(QStringLiteral("function")).toObject().value(QStringLiteral("name")).toString()
            == QLatin1String("cmd_execute"))
            return true;
    return false;
}

void converse(Phase& p)
{
    AppState& state = p.app.appState();
    LoopbackServer server;
    if (!p.check(server.listen(), QStringLiteral("loopback server")))
        return;
    // First the answer that asks for the command, then, with its result, the final answer;
    // each streamed in pieces.
    server.answerWith([](const RecordedRequest& r) {
        QList<QJsonObject> events;
        if (!hasToolResult(r)) {
            events << ScriptedReply::chunk({{QStringLiteral("role"), QStringLiteral("assistant")},
                                            {QStringLiteral("content"), QStringLiteral("Running it.")}})
                   << toolCallChunk(QStringLiteral("echo ") + kToolOutput);
        } else {
            for (const QString& piece : kFinalPieces)
                events << ScriptedReply::chunk({{QStringLiteral("content"), piece}});
        }
        return ScriptedReply::sse(events).splitEvery(40).withDelay(20);
    });

    if (!p.check(QTest::qWaitForWindowExposed(p.app.mainWindow()), QStringLiteral("window shown"))
        || !p.check(QTest::qWaitFor([&] { return p.current() && p.screen(); }, 15000),
                    QStringLiteral("chat tab with a current session")))
        return;

    // A model added in the settings form.
    SettingsViewModel settings(state);
    ModelForm* form = settings.modelForm();
    form->setProperty("name", kModelName);
    form->setProperty("address", server.url());
    form->setProperty("model", QStringLiteral("loopback-model"));
    form->setProperty("token", QStringLiteral("sk-e2e"));
    form->setProperty("supportsToolCall", true);
    if (!p.check(form->canSave(), QStringLiteral("model form can save")))
        return;
    form->saveModel();
    if (!p.check(state.models().size() == 1, QStringLiteral("one model stored")))
        return;
    // The new conversation takes it; the command tool is picked in the chat's tool menu.
    ChatScreen* screen = p.screen();
    if (!p.check(p.current()->selectedModelId == state.models().first().id,
                 QStringLiteral("the model added in the settings is the chat's model")))
        return;
    screen->toolPicker()->toggleTool(QStringLiteral("cmd-execute"));
    if (!p.check(p.current()->selectedToolIds.contains(QStringLiteral("cmd-execute")),
                 QStringLiteral("command tool chosen")))
        return;

    // A click anywhere in the input box, typing; Return sends.
    if (!p.check(p.waitForItem(QStringLiteral("chatInput")), QStringLiteral("chat input")))
        return;
    p.click(p.item(QStringLiteral("chatInput")));
    for (const QChar c : kUserText)
        QTest::keyClick(p.app.mainWindow(), c.toLatin1());
    if (!p.check(screen->input()->text() == kUserText, QStringLiteral("typed text reached the input: ")
                                                           + screen->input()->text()))
        return;
    QTest::keyClick(p.app.mainWindow(), Qt::Key_Return);

    // The streamed answer asks for the command; its card waits for the user.
    if (!p.check(server.waitForRequests(1, 15000), QStringLiteral("first request")))
        return;
    p.check(offersCommandTool(server.requests().first()), QStringLiteral("the request offers cmd_execute"));
    p.check(server.requests().first().header("Authorization") == "Bearer sk-e2e", QStringLiteral("the model's token"));
    if (!p.check(p.waitForItem(QStringLiteral("allowButton")), QStringLiteral("the command asks for approval")))
        return;
    p.check(server.requestCount() == 1, QStringLiteral("nothing more sent before the approval"));
    const Message& asking = p.current()->messages.last();
    p.check(asking.toolCalls && asking.toolCalls->size() == 1
                && asking.toolCalls->first().confirmationState == Message::ToolCallInfo::ConfirmationState::pending,
            QStringLiteral("the command's card waits for the user"));
    p.click(p.item(QStringLiteral("allowButton")));

    // The command runs; its output goes back and the final answer streams in.
    if (!p.check(server.waitForRequests(2, 20000), QStringLiteral("second request with the tool result")))
        return;
    p.check(hasToolResult(server.requests().at(1))
                && server.requests().at(1).body.contains(kToolOutput.toUtf8()),
            QStringLiteral("the tool result carries the command's output"));
    const QString finalText = kFinalPieces.join(QString());
    const bool done = QTest::qWaitFor(
        [&] {
            const ChatSession* s = p.current();
            return s && !s->messages.isEmpty() && !s->messages.last().isLoading
                   && s->messages.last().content == finalText && !screen->streaming();
        },
        20000);
    if (!p.check(done, QStringLiteral("final answer completed")))
        return;
    p.check(p.waitForItem(QStringLiteral("messageRow_")
                          + p.current()->messages.last().id.toString(QUuid::WithoutBraces).toUpper()),
            QStringLiteral("the final answer has its row"));
    p.app.mainWindow()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/chat_end_to_end.png"));
}

void reopen(Phase& p)
{
    AppState& state = p.app.appState();
    if (!p.check(QTest::qWaitForWindowExposed(p.app.mainWindow()), QStringLiteral("window shown"))
        || !p.check(QTest::qWaitFor([&] { return p.screen() != nullptr; }, 15000), QStringLiteral("chat tab")))
        return;
    if (!p.check(state.models().size() == 1 && state.models().first().name == kModelName,
                 QStringLiteral("the model is stored")))
        return;
    const QUuid modelId = state.models().first().id;

    // The conversation: the question, the answer with its approved command and output, the
    // tool's message and the final answer.
    const ChatSession* conversation = nullptr;
    for (qsizetype i = 0; i < state.chatSessionCount(); ++i)
        for (const Message& m : state.chatSessionAt(i).messages)
            if (m.role == Message::MessageRole::user && m.content == kUserText)
                conversation = &state.chatSessionAt(i);
    if (!p.check(conversation != nullptr, QStringLiteral("the conversation is stored")))
        return;
    const QList<Message>& messages = conversation->messages;
    const Message* asking = nullptr;
    for (const Message& m : messages)
        if (m.toolCalls && !m.toolCalls->isEmpty())
            asking = &m;
    if (!p.check(asking != nullptr, QStringLiteral("the answer with the command is stored")))
        return;
    const Message::ToolCallInfo& call = asking->toolCalls->first();
    p.check(!call.isLoading && call.infos && call.infos->value(QStringLiteral("output")).contains(kToolOutput),
            QStringLiteral("the command's card holds its finished run"));
    p.check(std::any_of(messages.cbegin(), messages.cend(),
                        [](const Message& m) {
                            return m.role == Message::MessageRole::tool && m.content.contains(kToolOutput);
                        }),
            QStringLiteral("the tool's output is stored"));
    p.check(messages.last().role == Message::MessageRole::assistant
                && messages.last().content == kFinalPieces.join(QString()) && !messages.last().isLoading,
            QStringLiteral("the final answer is stored whole"));
    p.check(conversation->selectedModelId == modelId, QStringLiteral("the conversation keeps its model"));

    // The window shows it: the conversation is current (the last one used), its rows are
    // there and the toolbar names the model.
    p.check(p.current() == conversation, QStringLiteral("the conversation is the current session"));
    p.check(p.waitForItem(QStringLiteral("messageRow_") + messages.last().id.toString(QUuid::WithoutBraces).toUpper()),
            QStringLiteral("the final answer's row is shown"));
    p.check(p.screen()->toolbar()->modelPillText() == kModelName,
            QStringLiteral("the toolbar names the model: ") + p.screen()->toolbar()->modelPillText());
}

int runPhase(int argc, char** argv, const QByteArray& phase)
{
    return test::runPhaseInApp<Phase>(argc, argv, [&](Phase& p) {
        if (phase == "converse")
            converse(p);
        else
            reopen(p);
    });
}

} // namespace

// --- the test: both runs on one home --------------------------------------------------------------

class TestChatEndToEnd : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    bool run(const QString& phase)
    {
        return tegu::test::runAppPhase(m_home.path(), kPhaseVariable, phase, "E2E-FAIL");
    }

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void conversationWithACommandSurvivesARestart()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(run(QStringLiteral("converse")));
        QVERIFY(run(QStringLiteral("reopen")));
    }
};

int main(int argc, char** argv)
{
    const QByteArray phase = qgetenv(kPhaseVariable);
    if (!phase.isEmpty())
        return runPhase(argc, argv, phase);
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestChatEndToEnd tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_chat_end_to_end.moc"
