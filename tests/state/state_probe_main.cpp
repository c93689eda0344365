// A small program on the process-wide state and store, as the application uses them.
//   state_probe write   changes the state through its operations, describes it and quits
//   state_probe read    starts on what the last run left and describes it
// The description is one line "STATE <json>" on standard output.

#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/json_codec.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <cstdio>

using namespace tegu;

namespace {

// Blocks for ms milliseconds while a local event loop runs, so queued calls and timers of the
// state get their turn. main never calls app.exec(), so write() has to call this wherever a step
// depends on deferred work.
void settle(int ms)
{
    QEventLoop loop;
    // The timer can be set before exec() because it fires only once the loop is running; quit()
    // called before exec() would have no effect.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QJsonObject describe(const AppState& s)
{
    QJsonArray sessions;
    for (const ChatSession& cs : s.chatSessions()) {
        QJsonArray messages;
        for (const Message& m : cs.messages) {
            messages.append(QJsonObject{
                {QStringLiteral("id"), json::uuidText(m.id)},
                {QStringLiteral("role"), Message::rawValue(m.role)},
                {QStringLiteral("content"), m.content},
                {QStringLiteral("reasoning"), m.reasoningContent.value_or(QString())},
                {QStringLiteral("isLoading"), m.isLoading},
                {QStringLiteral("inputTokens"), m.inputTokens.value_or(-1)},
                {QStringLiteral("outputTokens"), m.outputTokens.value_or(-1)},
                {QStringLiteral("hasFirstResponse"), m.firstResponseTime.has_value()},
            });
        }
        QJsonArray members;
        for (const ChatMember& member : cs.members)
            members.append(member.name);
        sessions.append(QJsonObject{
            {QStringLiteral("id"), json::uuidText(cs.id)},
            {QStringLiteral("title"), cs.title},
            {QStringLiteral("systemPrompt"), cs.systemPrompt},
            {QStringLiteral("acpSessionId"), cs.acpSessionId.value_or(QString())},
            {QStringLiteral("toolDepth"), cs.toolDepth.value_or(-1)},
            {QStringLiteral("contextCount"), cs.contextCount},
            {QStringLiteral("threshold"), cs.memorySimilarityThreshold},
            {QStringLiteral("maxMemoryCount"), cs.maxMemoryCount},
            {QStringLiteral("temperature"), cs.temperature},
            {QStringLiteral("isPinned"), cs.isPinned},
            {QStringLiteral("isGroupChat"), cs.isGroupChat},
            {QStringLiteral("members"), members},
            {QStringLiteral("tools"), QJsonArray::fromStringList(cs.selectedToolIds)},
            {QStringLiteral("messages"), messages},
        });
    }
    // Statistics, tools and engines are given as counts only, so a changed entry in them does not
    // show. With no current session, "current" is an empty string.
    return QJsonObject{
        {QStringLiteral("sessions"), sessions},
        {QStringLiteral("current"), s.currentSessionId() ? json::uuidText(*s.currentSessionId()) : QString()},
        {QStringLiteral("theme"), AppState::rawValue(s.theme())},
        {QStringLiteral("maxCallDepth"), s.maxCallDepth()},
        {QStringLiteral("statistics"), s.statisticsRecords().size()},
        {QStringLiteral("tools"), s.tools().size()},
        {QStringLiteral("engines"), s.searchEngines().size()},
    };
}

// Needs a current session once the first wait is over: the ids are dereferenced unchecked. The
// waits between steps are part of the sequence, since later steps read the current session again.
void write(AppState& s)
{
    settle(200); // the switch to the first session
    const QUuid first = *s.currentSessionId();

    // One exchange, streamed into the reply by its id while a tool message arrives.
    s.addMessage(Message::MessageRole::user, QStringLiteral("  你好，请介绍一下你自己。这是一条很长的第一条消息  "));
    s.resetToolDepth(first);
    // The id is kept because the tool message added below comes after this reply, which is then no
    // longer the last message. The two appended pieces should join as "我是助手。".
    const QUuid reply = *s.addMessage(Message::MessageRole::assistant, QString(), std::nullopt, true);
    s.appendReasoningToLastMessage(first, QStringLiteral("先想一想"), reply);
    s.appendToLastMessage(first, QStringLiteral("我是"), reply);
    s.addMessageToSession(first, Message::MessageRole::tool, QStringLiteral("tool result"));
    s.appendToLastMessage(first, QStringLiteral("助手。"), reply);
    AppState::MessageUpdate done;
    done.messageId = reply;
    done.isLoading = false;
    done.inputTokens = 12;
    done.outputTokens = 34;
    // Ends the streaming: the reply is then described with isLoading false and 12 and 34 tokens
    // instead of -1.
    s.updateMessageContent(first, done);

    // A session from an agent, configured and made a group chat.
    s.createNewSessionWithPrompt(Agent{QStringLiteral("翻译助手"), QStringLiteral("你是翻译。"), std::nullopt,
                                       std::nullopt});
    // Without this wait the id read next could still be that of the first session, and the
    // settings and group chat would land there.
    settle(200);
    const QUuid agentSession = *s.currentSessionId();
    s.updateSessionSettings(agentSession, QStringLiteral("翻译会话"), QStringLiteral("只翻译。"), 150, 0.45, 7, 2.5);
    s.convertToGroupChat(agentSession);

    // A fork of the first exchange, then a session made and deleted again.
    s.pinSession(first);
    s.forkSession(reply, first);
    settle(200);
    s.createNewSession();
    settle(200);
    // Deletes whatever is current, so the wait before it matters: the new session must have become
    // current, or the fork could go instead.
    s.deleteSession(*s.currentSessionId());

    s.handleACPSessionCreated({{QStringLiteral("sessionId"), json::uuidText(first)},
                               {QStringLiteral("acpSessionId"), QStringLiteral("agent-77")}});
    s.setMaxCallDepth(12);
    s.setTheme(AppState::Theme::dark); // saves
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A missing argument becomes an empty mode, which ends in the usage line and exit code 2
    // before the shared state is touched.
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (mode != QStringLiteral("write") && mode != QStringLiteral("read")) {
        std::fprintf(stderr, "usage: state_probe write|read\n");
        return 2;
    }
    AppState& state = AppState::shared();
    if (mode == QStringLiteral("write"))
        write(state);
    // Compact JSON escapes line breaks inside strings, so the description stays on one line
    // whatever the messages hold.
    const QByteArray line = "STATE " + QJsonDocument(describe(state)).toJson(QJsonDocument::Compact) + "\n";
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
    // As the application does at quit.
    UserDefaults::standard().flush();
    return 0;
}
