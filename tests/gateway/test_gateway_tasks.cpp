// Asynchronous tasks through the gateway, many clients at once, against a loopback provider
// that keeps its connections open: each task's status poll is redirected twice within the
// provider's origin (a 307, then a 302), and every client gets its own task's result.

#include "common/test_main.h"
#include "gateway_test_support.h"
#include "model_client/ai_service.h"

#include <QSet>
#include <memory>

using namespace tegu;
using namespace tegu::test;

// A loopback upstream, a gateway and twenty raw HTTP clients run in one test. Each client's chat
// request becomes a task that the gateway submits upstream, follows to its end and returns as a
// chat completion. The upstream numbers tasks with a shared counter and builds later replies from
// the id in the request path alone, so a mixed-up result shows as a duplicate. Requests are all
// written before any reply is read, which lets the tasks overlap.
class TestGatewayTasks : public QObject {
    Q_OBJECT

private slots:
    void tasksAtOnceKeepTheirResults()
    {
        constexpr int kClients = 20;
        LoopbackServer upstream;
        QVERIFY(upstream.listen());
        upstream.setKeepAlive(true);
        int submitted = 0;
        upstream.handler = [&](const RecordedRequest& r, LoopbackExchange* ex) {
            if (r.method == "POST") {
                ex->play(ScriptedReply::json(QJsonObject{{QStringLiteral("id"), QStringLiteral("t%1").arg(submitted++)}}), r);
                return;
            }
            // For "/tasks/t3/a" the parts are "tasks", "t3" and "a", since the empty part before
            // the leading slash is dropped. Task t3 goes from /tasks/t3 to /a by an absolute URL,
            // then to /b by a relative one, where its result waits.
            const QStringList parts = r.path().split(QLatin1Char('/'), Qt::SkipEmptyParts); // tasks, id[, hop]
            const QString id = parts.value(1);
            if (parts.size() == 2)
                ex->play(ScriptedReply::redirect(307, upstream.url(QStringLiteral("/tasks/%1/a").arg(id))), r);
            else if (parts.value(2) == QLatin1String("a"))
                ex->play(ScriptedReply::redirect(302, QStringLiteral("/tasks/%1/b").arg(id)), r);
            else
                ex->play(ScriptedReply::json(QJsonObject{{QStringLiteral("status"), QStringLiteral("succeeded")},
                                                         {QStringLiteral("result"), QStringLiteral("result of ") + id}}),
                         r);
        };

        GatewayService service;
        AIModel model;
        model.id = QUuid::createUuid();
        model.name = QStringLiteral("tasks");
        model.address = upstream.url(QStringLiteral("/tasks"));
        model.model = QStringLiteral("video-gen");
        model.token = QStringLiteral("sk-upstream");
        model.type = AIModel::ModelType::asyncTask;
        // The id from the submit reply has to replace ${id}, because the handler reads the task
        // from the second path part.
        model.taskStatusApi = upstream.url(QStringLiteral("/tasks/${id}"));
        ModelGateway gateway;
        gateway.id = QUuid::createUuid();
        gateway.title = QStringLiteral("tasks");
        gateway.port = 0;
        gateway.outputType = ModelGateway::OutputType::openai;
        gateway.modelId = model.id;
        gateway.isEnabled = true;
        QVERIFY(service.startServer(gateway, model).isOk());
        // Port 0 lets the system pick a free port, so the real number is known only once the
        // server has started.
        const quint16 port = service.listeningPort(gateway.id);
        const QByteArray body = chatBody(QStringLiteral("make a video"));
        const QByteArray request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;

        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<RawClient>(port));
            QVERIFY(clients.back()->connected());
            QVERIFY(clients.back()->write(request));
        }
        QSet<QString> results;
        QStringList lost;
        for (const auto& client : clients) {
            QVERIFY(client->readUntilClosed(60000));
            // Missing JSON levels give empty values instead of failing, so an error body ends as
            // empty content and the search below returns -1.
            const QString content = client->json().value(QStringLiteral("choices")).toArray().first().toObject()
                                        .value(QStringLiteral("message")).toObject().value(QStringLiteral("content")).toString();
            const qsizetype at = content.indexOf(QStringLiteral("result of t"));
            if (client->status() != 200 || at < 0) {
                lost.append(QString::number(client->status()) + QLatin1Char(' ') + QString::fromUtf8(client->body().left(200)));
                continue;
            }
            // Cutting at the next quote keeps the whole id: "result of t1" and "result of t12"
            // stay different entries.
            results.insert(content.mid(at, content.indexOf(QLatin1Char('"'), at) - at));
        }
        QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("%1 lost: ").arg(lost.size()) + lost.join(QStringLiteral("; "))));
        // The set drops duplicates, so two clients given the same result would leave 19 entries.
        QCOMPARE(results.size(), kClients); // each its own
        // A task submitted twice would raise this count even if the results looked right.
        QCOMPARE(submitted, kClients);
    }
};

TEGU_TEST_MAIN(TestGatewayTasks)
#include "test_gateway_tasks.moc"
