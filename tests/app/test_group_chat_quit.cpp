// A quit while the members named by an arbitration round are replying, and what the next start
// makes of it. The test starts its own executable three times on one home:
//   round:  a group of three AI members in arbitration mode; the loopback model names all three,
//           and their replies never arrive. Once the three wait, the application quits.
//   stored: the store as the quit left it (read without the application's start-up): the three
//           replies are interrupted under their members' names, none loading.
//   reopen: the window shows each interrupted reply under its member's name from the start; the
//           next message's arbitration prompt carries no empty line for them.

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/test_main.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "state/app_state.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::RecordedRequest;
using tegu::test::ScriptedReply;

namespace {

const char* const kPhaseVariable = "TEGU_GROUP_QUIT_PHASE";
const QString kTitle = QStringLiteral("arbitrated group");
const QStringList kMembers{QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("丙")};
const QString kFirstQuestion = QStringLiteral("大家怎么看");
const QString kSecondQuestion = QStringLiteral("还在吗");
// What only the arbitration prompt says; a member's prompt names the member instead.
const QString kArbitrationMark = QStringLiteral("请判断接下来回复需要让哪几个ai成员进行回答");

int g_status = 0;

bool check(bool ok, const QString& what)
{
    if (!ok) {
        std::printf("GROUP-QUIT-FAIL %s\n", qPrintable(what));
        std::fflush(stdout);
        g_status = 1;
    }
    return ok;
}

struct Phase {
    TeguApp& app;
    int status = 0;
};

QString promptOf(const RecordedRequest& request)
{
    return request.json().value(QStringLiteral("messages")).toArray().last().toObject().value(QStringLiteral("content")).toString();
}

ScriptedReply answerText(const RecordedRequest& request, const QString& text)
{
    if (request.json().value(QStringLiteral("stream")).toBool())
        return ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{QStringLiteral("content"), text}})});
    return ScriptedReply::completion(text);
}

const ChatSession* groupSession(const AppState& state)
{
    for (qsizetype i = 0; i < state.chatSessionCount(); ++i)
        if (state.chatSessionAt(i).title == kTitle)
            return &state.chatSessionAt(i);
    return nullptr;
}

QString shape(const QList<Message>& messages)
{
    QStringList parts;
    for (const Message& m : messages)
        parts.append(Message::rawValue(m.role) + QLatin1Char('[') + m.name.value_or(QStringLiteral("-")) + QStringLiteral("]:")
                     + m.content.left(40) + QLatin1Char('/') + m.displayMsg.value_or(QString())
                     + (m.isLoading ? QStringLiteral(" (loading)") : QString()));
    return parts.join(QStringLiteral(" | "));
}

// The members' replies of the session: its assistant messages, in order.
QList<Message> replies(const ChatSession& s)
{
    QList<Message> out;
    for (const Message& m : s.messages)
        if (m.role == Message::MessageRole::assistant)
            out.append(m);
    return out;
}

// Each member's reply interrupted under its name: not loading, no text, the notice in its place.
bool interruptedUnderNames(const QList<Message>& answers)
{
    QStringList names;
    for (const Message& m : answers) {
        if (m.isLoading || !m.content.isEmpty() || m.displayMsg != ConversationEngine::kInterruptedNotice)
            return false;
        names.append(m.name.value_or(QString()));
    }
    names.sort();
    QStringList expected = kMembers;
    expected.sort();
    return names == expected;
}

void round(Phase& p)
{
    AppState& state = p.app.appState();
    // Kept past the phase: the replies held open are cut by the quit, not by the server's end.
    auto* server = new LoopbackServer(&p.app);
    if (!check(server->listen(), QStringLiteral("loopback server")))
        return;
    server->answerWith([](const RecordedRequest& request) {
        if (promptOf(request).contains(kArbitrationMark))
            return answerText(request, QStringLiteral("[\"甲\", \"乙\", \"丙\"]"));
        // the head, then nothing: the member's reply never comes
        ScriptedReply waiting = request.json().value(QStringLiteral("stream")).toBool()
                                    ? ScriptedReply::sseRaw({})
                                    : ScriptedReply::text({}, 200, "application/json");
        waiting.stallAfterHead = true;
        return waiting;
    });
    AIModel model = test::model(QStringLiteral("Loopback"));
    model.address = server->url();
    model.token = QStringLiteral("sk-group");
    model.tool_call = false;
    state.setModels({model});
    state.setGroupChatReplyMode(AppState::GroupChatReplyMode::arbitration);

    ChatSession group = test::session(kTitle);
    group.isGroupChat = true;
    group.selectedModelId = model.id;
    group.members = {test::chatMember(QStringLiteral("用户"))};
    for (const QString& name : kMembers)
        group.members.append(test::chatMember(name, name + QStringLiteral("的角色")));
    state.setChatSessions({group});
    state.setCurrentSessionId(group.id);
    state.saveData();

    p.app.chatEngine().sendMessage(kFirstQuestion, std::nullopt);
    // The three wait for their replies, each under its placeholder.
    const bool waiting = QTest::qWaitFor(
        [&] {
            const ChatSession* s = groupSession(state);
            const QList<Message> answers = s ? replies(*s) : QList<Message>{};
            return answers.size() == 3
                   && std::all_of(answers.cbegin(), answers.cend(), [](const Message& m) { return m.isLoading; })
                   && server->requestCount() >= 4;
        },
        30000);
    const ChatSession* s = groupSession(state);
    check(waiting, QStringLiteral("three members wait for their replies: ") + (s ? shape(s->messages) : QString()));
}

// Read without the application's start-up, which would mend what the quit left.
int stored(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const AppState& state = AppState::shared();
    const ChatSession* s = groupSession(state);
    if (!check(s != nullptr, QStringLiteral("the group is stored")))
        return 1;
    const QList<Message> answers = replies(*s);
    check(answers.size() == 3 && interruptedUnderNames(answers),
          QStringLiteral("the quit stored the three replies interrupted under their names: ") + shape(s->messages));
    return g_status;
}

// A message's row in the window: its item, once it is there.
QQuickItem* shownRow(Phase& p, const Message& message)
{
    const QString name = QStringLiteral("messageRow_") + message.id.toString(QUuid::WithoutBraces).toUpper();
    QQuickItem* row = nullptr;
    (void)QTest::qWaitFor([&] { return (row = test::findInWindow(p.app.mainWindow(), name)) != nullptr; }, 10000);
    return row;
}

void reopen(Phase& p)
{
    AppState& state = p.app.appState();
    const ChatSession* s = groupSession(state);
    if (!check(s != nullptr, QStringLiteral("the group is stored")))
        return;
    const QUuid id = s->id;
    const QList<Message> answers = replies(*s);
    if (!check(answers.size() == 3 && interruptedUnderNames(answers),
               QStringLiteral("three interrupted replies under their names: ") + shape(s->messages)))
        return;

    // Shown at the start as the quit left it, each notice under its member's name, drawn from
    // the stored messages (no later change of the session draws them again).
    if (!check(state.currentSessionId() == id, QStringLiteral("the group is shown at the start")))
        return;
    for (const Message& answer : answers) {
        const QString who = answer.name.value_or(QString());
        QQuickItem* row = shownRow(p, answer);
        QObject* vm = row ? row->property("viewModel").value<QObject*>() : nullptr;
        if (!check(vm != nullptr, who + QStringLiteral(": its row is shown")))
            continue;
        check(vm->property("mainPiece").toString() == QLatin1String("notice")
                  && vm->property("noticeText").toString() == ConversationEngine::kInterruptedNotice,
              who + QStringLiteral(": the row shows \"") + vm->property("noticeText").toString() + QLatin1Char('"'));
        QQuickItem* label = test::findItem(row, QStringLiteral("noticeNameLabel"));
        const bool named = QTest::qWaitFor([&] { return label && label->isVisible(); }, 5000);
        check(named && label->property("text").toString() == who,
              who + QStringLiteral(": the notice stands under the member's name, shown: \"")
                  + (label ? label->property("text").toString() : QString()) + QLatin1Char('"'));
    }

    // The next message: the arbitration prompt holds the two questions and no empty line.
    auto* server = new LoopbackServer(&p.app);
    if (!check(server->listen(), QStringLiteral("loopback server")))
        return;
    // Shared with the server, which outlives this function.
    auto arbitrations = std::make_shared<QStringList>();
    server->answerWith([arbitrations](const RecordedRequest& request) {
        const QString prompt = promptOf(request);
        if (prompt.contains(kArbitrationMark))
            arbitrations->append(prompt);
        return answerText(request, QStringLiteral("[]"));
    });
    QList<AIModel> models = state.models();
    if (!check(models.size() == 1, QStringLiteral("the model is stored")))
        return;
    models.first().address = server->url();
    state.setModels(models);
    p.app.chatEngine().sendMessage(kSecondQuestion, std::nullopt);
    if (!check(QTest::qWaitFor([&] { return !arbitrations->isEmpty(); }, 30000), QStringLiteral("an arbitration request")))
        return;
    const QString prompt = arbitrations->first();
    const QString transcript = prompt.mid(prompt.indexOf(QStringLiteral("之前的对话内容为：")));
    check(transcript.contains(QStringLiteral("用户说：\" ") + kFirstQuestion + QStringLiteral(" \"；用户说：\" ")
                              + kSecondQuestion + QStringLiteral(" \"，")),
          QStringLiteral("the transcript holds the two questions and nothing between them: ") + transcript);
    check(!transcript.contains(QStringLiteral("\"  \"")) && !transcript.contains(QStringLiteral("AI成员")),
          QStringLiteral("no empty line: ") + transcript);
}

int runPhase(int argc, char** argv, const QByteArray& phase)
{
    if (phase == "stored")
        return stored(argc, argv);
    const int exitCode = test::runPhaseInApp<Phase>(argc, argv, [&](Phase& p) {
        if (phase == "round")
            round(p);
        else
            reopen(p);
    });
    return exitCode != 0 ? exitCode : g_status;
}

} // namespace

class TestGroupChatQuit : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    bool run(const QString& phase)
    {
        return tegu::test::runAppPhase(m_home.path(), kPhaseVariable, phase, "GROUP-QUIT-FAIL");
    }

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void quitDuringArbitratedReplies()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(run(QStringLiteral("round")));
        QVERIFY(run(QStringLiteral("stored")));
        QVERIFY(run(QStringLiteral("reopen")));
    }
};

int main(int argc, char** argv)
{
    return tegu::test::phaseTestMain<TestGroupChatQuit>(argc, argv, kPhaseVariable, runPhase);
}

#include "test_group_chat_quit.moc"
