// Asynchronous tasks through the application's own start-up and chat, against a loopback
// provider in the same process that keeps its connections open between answers. One task's
// submit is sent on twice with a 307 (its body and token with it) before it is taken. Each
// other task's first status poll meets one hostile answer, and the chat still ends with the
// task's result:
//   - a poll redirected twice in a row within its origin (a 307, then a 302);
//   - a poll answered with its head, then cut;
//   - a poll the server takes and never answers (ended by the idle bound of any request).

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/records.h"
#include "common/test_main.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "model_client/ai_service.h"
#include "state/app_state.h"

#include <QHash>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

// A statically linked QML module is registered only when something refers to its plugin class;
// this macro makes that reference.
Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::LoopbackExchange;
using tegu::test::LoopbackServer;
using tegu::test::RecordedRequest;
using tegu::test::ScriptedReply;
using tegu::test::endedAnswer;

namespace {

// Both runAppPhase and phaseTestMain are given this name, so the two must keep using the same
// constant.
const char* const kPhaseVariable = "TEGU_TASK_POLLS_PHASE";

// A failed check sets status to 1 and no later check clears it, so the run can go on and report
// several failures.
struct Phase {
    TeguApp& app;
    int status = 0;

    bool check(bool ok, const QString& what)
    {
        if (!ok) {
            std::printf("POLLS-FAIL %s\n", qPrintable(what));
            // Standard output into a pipe is buffered; the flush gets the line out even if the
            // process dies soon after.
            std::fflush(stdout);
            status = 1;
        }
        return ok;
    }
};

QString shown(const Message& m) { return m.content + QLatin1Char('/') + m.displayMsg.value_or(QString()); }

void runTasks(Phase& p)
{
    AppState& state = p.app.appState();
    // Short waits between polls, and an idle bound a test can wait for.
    AIService::Timing timing = AIService::shared().timing();
    // Only these two fields change; the rest of the timing stays as it was read.
    timing.pollIntervalMs = 100;
    // This bound is what ends the "silent" poll, so it must stay far below the 60 seconds the chat
    // loop waits for an answer.
    timing.requestIdleMs = 1500;
    AIService::shared().setTiming(timing);

    auto* server = new LoopbackServer(&p.app);
    if (!p.check(server->listen(), QStringLiteral("loopback server")))
        return;
    server->setKeepAlive(true);
    QHash<QString, int> polls; // by task
    server->handler = [server, &polls](const RecordedRequest& r, LoopbackExchange* ex) {
        // "/tasks/redirected/a" splits into "tasks", "redirected" and "a"; the empty part before
        // the first slash is dropped.
        const QStringList parts = r.path().split(QLatin1Char('/'), Qt::SkipEmptyParts); // tasks[, id[, hop]]
        if (r.method == "POST") {
            // The chat text doubles as the task's id: it comes back in the submit's answer and
            // then in the path of the status polls.
            const QString id = r.json().value(QStringLiteral("messages")).toArray().last().toObject()
                                   .value(QStringLiteral("content")).toString();
            // The submit goes from /tasks to /tasks/moved-a to /tasks/moved-b, and only the last
            // is answered with an id. A 307 keeps method and body, so the id can be read at each
            // hop.
            if (id == QLatin1String("moved") && r.path() != QLatin1String("/tasks/moved-b")) {
                const bool first = r.path() == QLatin1String("/tasks");
                ex->play(ScriptedReply::redirect(307, server->url(first ? QStringLiteral("/tasks/moved-a")
                                                                        : QStringLiteral("/tasks/moved-b"))),
                         r);
                return;
            }
            ex->play(ScriptedReply::json(QJsonObject{{QStringLiteral("id"), id}}), r);
            return;
        }
        const QString id = parts.value(1);
        const ScriptedReply result = ScriptedReply::json(QJsonObject{
            {QStringLiteral("status"), QStringLiteral("succeeded")}, {QStringLiteral("result"), QStringLiteral("result of ") + id}});
        // This branch returns before the poll counter, so a repeated poll of /tasks/redirected
        // would be redirected again. The first hop gives a full URL, the second a bare path.
        if (id == QLatin1String("redirected")) {
            if (parts.size() == 2)
                ex->play(ScriptedReply::redirect(307, server->url(QStringLiteral("/tasks/redirected/a"))), r);
            else if (parts.value(2) == QLatin1String("a"))
                ex->play(ScriptedReply::redirect(302, QStringLiteral("/tasks/redirected/b")), r);
            else
                ex->play(result, r);
            return;
        }
        // A missing entry counts as 0: the first poll of "cut" or "silent" reads 0 and falls
        // through to its fault, the second reads 1 and gets the result.
        if (id == QLatin1String("moved") || polls[id]++ > 0) {
            ex->play(result, r);
            return;
        }
        if (id == QLatin1String("cut")) {
            // The head promises 40 bytes of body and none follow. The close waits 60 ms so that
            // the head can go out first, and the timer lapses if the exchange is destroyed before
            // then.
            ex->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n");
            QTimer::singleShot(60, ex, [ex] { ex->close(); });
        }
        // "silent": taken, and never answered.
    };

    AIModel task = test::model(QStringLiteral("Loopback tasks"));
    task.address = server->url(QStringLiteral("/tasks"));
    task.token = QStringLiteral("sk-polls");
    task.type = AIModel::ModelType::asyncTask;
    task.taskStatusApi = server->url(QStringLiteral("/tasks/${id}"));
    state.setModels({task});
    const QStringList ids{QStringLiteral("moved"), QStringLiteral("redirected"), QStringLiteral("cut"),
                          QStringLiteral("silent")};
    QList<ChatSession> sessions;
    for (const QString& id : ids) {
        ChatSession s = test::session(id);
        s.selectedModelId = task.id;
        sessions.append(s);
    }
    state.setChatSessions(sessions);

    for (qsizetype i = 0; i < ids.size(); ++i) {
        // The session is made current before the message is sent, and the answer is looked up by
        // the same session's id.
        state.setCurrentSessionId(sessions.at(i).id);
        p.app.chatEngine().sendMessage(ids.at(i), std::nullopt);
        const QUuid session = sessions.at(i).id;
        // The wait keeps the event loop running, which the loopback server in this process needs
        // too.
        const bool ended = QTest::qWaitFor([&] { return endedAnswer(state, session).has_value(); }, 60000);
        // Without an ended answer there is nothing to dereference below, so this task is skipped
        // and the next still runs.
        if (!p.check(ended, ids.at(i) + QStringLiteral(": the task's answer ended")))
            continue;
        const Message answer = *endedAnswer(state, session);
        p.check(answer.content.contains(QStringLiteral("result of ") + ids.at(i)) && !answer.displayMsg,
                ids.at(i) + QStringLiteral(": the task's result: ") + shown(answer));
    }
    // The moved submit's later hops have other paths, so four tasks give four; a task submitted
    // again after a bad poll would make five.
    int submits = 0;
    for (const RecordedRequest& r : server->requests())
        submits += r.method == "POST" && r.path() == QLatin1String("/tasks") ? 1 : 0;
    p.check(submits == int(ids.size()), QStringLiteral("%1 tasks submitted").arg(submits));
    const QList<RecordedRequest> moved = server->requestsTo(QStringLiteral("/tasks/moved-b"));
    // The size is tested first, so first() is not called on an empty list.
    p.check(moved.size() == 1 && moved.first().method == "POST"
                && moved.first().header("Authorization") == "Bearer " + task.token.toUtf8(),
            QStringLiteral("the moved submit reached its end with its token"));
}

// There is a single phase, so its name is ignored.
int runPhase(int argc, char** argv, const QByteArray&)
{
    return test::runPhaseInApp<Phase>(argc, argv, [](Phase& p) { runTasks(p); });
}

} // namespace

class TestTaskPolls : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void tasksEndWithTheirResultsWhateverTheirFirstPollMet()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(tegu::test::runAppPhase(m_home.path(), kPhaseVariable, QStringLiteral("tasks"), "POLLS-FAIL"));
    }
};

int main(int argc, char** argv)
{
    return tegu::test::phaseTestMain<TestTaskPolls>(argc, argv, kPhaseVariable, runPhase);
}

#include "test_task_polls.moc"
