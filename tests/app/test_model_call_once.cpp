// Model calls through the application's own start-up and chat, against a loopback model server
// in the same process that closes every connection behind its answer:
//   - a chat message whose request the server reads whole and closes without a byte of an answer
//     (on the connection opened for it, after an earlier answer) reaches the server once, and
//     the chat says that the server closed the connection;
//   - an asynchronous task whose status address answers with a redirect to itself with a slash,
//     whose polls there are cut twice in a row, ends with the task's result, submitted once.

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/records.h"
#include "common/test_main.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "state/app_state.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

// The executable holds both a Qt Test class and a phase run inside the application; main hands
// both to phaseTestMain together with the variable kPhaseVariable. The test starts the phase in a
// temporary home, and converse then sets up the loopback server, points two models at it and sends
// three messages through the chat engine, waiting for each answer before the next. The handler
// decides per request what to answer or drop, and the checks compare the messages in AppState with
// the requests the server recorded. Failures leave the phase as printed lines with a fixed prefix
// and as a status of 1.
Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::RecordedRequest;
using tegu::test::ScriptedReply;
using tegu::test::endedAnswer;

namespace {

// Given both to runAppPhase and to phaseTestMain, so the two ends must keep using the same name.
const char* const kPhaseVariable = "TEGU_MODEL_CALL_ONCE_PHASE";
const QString kWarm = QStringLiteral("first question");
// Requests are recognised by this exact text, so it must differ from the other questions.
const QString kOnce = QStringLiteral("question the server takes and drops");
const QString kTask = QStringLiteral("make a video");
const QString kTaskResult = QStringLiteral("task finished at the provider");

struct Phase {
    TeguApp& app;
    int status = 0;

    // A failure doesn't end the phase: status stays 1 and later checks still run. Callers return
    // early only where what follows needs the thing checked. The prefix must match the one passed
    // to runAppPhase, and the flush gets the line out even if the process dies soon after.
    bool check(bool ok, const QString& what)
    {
        if (!ok) {
            std::printf("ONCE-FAIL %s\n", qPrintable(what));
            std::fflush(stdout);
            status = 1;
        }
        return ok;
    }
};

QString lastAsked(const RecordedRequest& request)
{
    // A body without messages gives an empty string, since QJsonArray::last() on an empty array
    // yields an undefined value, so it doesn't count as kOnce.
    return request.json().value(QStringLiteral("messages")).toArray().last().toObject().value(QStringLiteral("content")).toString();
}

// Joins both texts so that a check finds a notice in either field; "an answer" without a display
// message becomes "an answer/".
QString shown(const Message& m) { return m.content + QLatin1Char('/') + m.displayMsg.value_or(QString()); }

void converse(Phase& p)
{
    AppState& state = p.app.appState();
    auto* server = new LoopbackServer(&p.app); // every reply closes its connection
    if (!p.check(server->listen(), QStringLiteral("loopback server")))
        return;
    int cutPolls = 0;
    server->answerWith([&cutPolls](const RecordedRequest& request) {
        const QString path = request.path();
        if (path == QLatin1String("/tasks"))
            return ScriptedReply::json(QJsonObject{{QStringLiteral("id"), QStringLiteral("t1")}});
        if (path == QLatin1String("/tasks/t1"))
            return ScriptedReply::redirect(301, QStringLiteral("/tasks/t1/"));
        if (path == QLatin1String("/tasks/t1/")) {
            ScriptedReply reply = ScriptedReply::json(
                QJsonObject{{QStringLiteral("status"), QStringLiteral("succeeded")}, {QStringLiteral("result"), kTaskResult}});
            // The old value is compared: polls 0 and 1 are dropped, poll 2 is answered, and the
            // counter ends at 3.
            reply.dropWithoutAnswer = cutPolls++ < 2;
            return reply;
        }
        // Answers in the form the request asks for, streamed or whole, so the test doesn't depend
        // on which one the chat uses.
        ScriptedReply reply = request.json().value(QStringLiteral("stream")).toBool()
            ? ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{QStringLiteral("content"), QStringLiteral("an answer")}})})
            : ScriptedReply::completion(QStringLiteral("an answer"));
        // Looks at the last message only, so a later request that carries this question in its
        // history isn't dropped.
        reply.dropWithoutAnswer = lastAsked(request) == kOnce;
        return reply;
    });
    AIModel chat = test::model(QStringLiteral("Loopback"));
    chat.address = server->url();
    chat.token = QStringLiteral("sk-once");
    AIModel task = test::model(QStringLiteral("Loopback tasks"));
    task.address = server->url(QStringLiteral("/tasks"));
    task.token = QStringLiteral("sk-once");
    task.type = AIModel::ModelType::asyncTask;
    // The id from the submission's reply, t1, fills the placeholder, which gives /tasks/t1, the
    // path that redirects.
    task.taskStatusApi = server->url(QStringLiteral("/tasks/${id}"));
    state.setModels({chat, task});
    ChatSession chatSession = test::session(QStringLiteral("chat"));
    chatSession.selectedModelId = chat.id;
    ChatSession taskSession = test::session(QStringLiteral("task"));
    taskSession.selectedModelId = task.id;
    state.setChatSessions({chatSession, taskSession});
    state.setCurrentSessionId(chatSession.id);

    p.app.chatEngine().sendMessage(kWarm, std::nullopt);
    const bool warmEnded = QTest::qWaitFor([&] { return endedAnswer(state, chatSession.id, 1).has_value(); }, 30000);
    if (!p.check(warmEnded, QStringLiteral("the first answer ended")))
        return;
    // The optional can be dereferenced here because the phase returned above if no answer had
    // ended.
    p.check(endedAnswer(state, chatSession.id, 1)->content == QLatin1String("an answer"),
            QStringLiteral("the first answer: ") + shown(*endedAnswer(state, chatSession.id, 1)));

    p.app.chatEngine().sendMessage(kOnce, std::nullopt);
    const bool onceEnded = QTest::qWaitFor([&] { return endedAnswer(state, chatSession.id, 2).has_value(); }, 30000);
    if (!p.check(onceEnded, QStringLiteral("the dropped question's answer ended")))
        return;
    QTest::qWait(1500); // a copy sent again would have arrived by now
    int copies = 0;
    for (const RecordedRequest& r : server->requests())
        copies += lastAsked(r) == kOnce ? 1 : 0;
    // Zero fails as well as two: the request must have arrived, and the server must record
    // requests it drops.
    p.check(copies == 1, QStringLiteral("the dropped question reached the server %1 times").arg(copies));
    const Message dropped = *endedAnswer(state, chatSession.id, 2);
    // Matches the Chinese wording shown to the user, so changing or translating that message
    // breaks this check.
    p.check(shown(dropped).contains(QStringLiteral("服务器关闭了连接")),
            QStringLiteral("the chat says the server closed the connection: ") + shown(dropped));

    state.setCurrentSessionId(taskSession.id);
    p.app.chatEngine().sendMessage(kTask, std::nullopt);
    // This answer takes a submission and three polls, two of them cut, hence the longer limit.
    const bool taskEnded = QTest::qWaitFor([&] { return endedAnswer(state, taskSession.id, 1).has_value(); }, 60000);
    if (!p.check(taskEnded, QStringLiteral("the task's answer ended")))
        return;
    const Message result = *endedAnswer(state, taskSession.id, 1);
    p.check(result.content.contains(kTaskResult), QStringLiteral("the task's result: ") + shown(result));
    p.check(server->requestsTo(QStringLiteral("/tasks")).size() == 1, QStringLiteral("the task was submitted %1 times")
                                                                       .arg(server->requestsTo(QStringLiteral("/tasks")).size()));
    // Two cut polls and the one that delivers the result; a higher count would mean polling went
    // on after success.
    p.check(cutPolls == 3, QStringLiteral("%1 polls reached the redirected address").arg(cutPolls));
}

// The last argument is ignored, as "converse" is the one phase this test starts.
int runPhase(int argc, char** argv, const QByteArray&)
{
    return test::runPhaseInApp<Phase>(argc, argv, [](Phase& p) { converse(p); });
}

} // namespace

// The home directory belongs to the test object, so it outlasts the phase and is removed with the
// object.
class TestModelCallOnce : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void callsReachTheModelOnceAndTasksOutlastCutPolls()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(tegu::test::runAppPhase(m_home.path(), kPhaseVariable, QStringLiteral("converse"), "ONCE-FAIL"));
    }
};

int main(int argc, char** argv)
{
    return tegu::test::phaseTestMain<TestModelCallOnce>(argc, argv, kPhaseVariable, runPhase);
}

#include "test_model_call_once.moc"
