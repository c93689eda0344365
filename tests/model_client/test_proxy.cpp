/*
 * Sends chat and embedding requests through real tinyproxy and microsocks processes and checks
 * which route each one took. A test stores a networkProxy setting, scripts the loopback server's
 * reply, sends through the service and then looks for evidence: the Via header the server
 * received, the captured log or the proxy's own output. The service is started before and stopped
 * after every test row. The setting has to be stored before the request it should affect, because
 * a stream already running stays on its earlier proxy. Both proxy programs must be found on the
 * PATH.
 */
#include "common/records.h"
#include "common/test_main.h"
#include "state/proxy_rule.h"
#include "platform/log.h"
#include "service_test_support.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>

using namespace tegu;
using namespace tegu::test;

namespace {

// A proxy program started on a free loopback port, stopped when this goes.
class ProxyProcess {
public:
    // The port is only remembered here; the caller must already have put the same number into the
    // arguments or the config file. Merging the channels lets stop() return what the program wrote
    // to either one. start() does not wait for the program to listen, so waitReady() has to
    // follow.
    ProxyProcess(const QString& program, const QStringList& args, quint16 port) : m_port(port)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, args);
    }
    ~ProxyProcess() { stop(); }
    bool waitReady()
    {
        // The deadline is tested between attempts, so an attempt begun at 4.9 s can carry the wait
        // to about 5.15 s: 200 ms for the connect and 50 ms for the pause.
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            if (probe.waitForConnected(200))
                return true;
            // A refused connection fails at once, so without this pause the loop would spin. qWait
            // keeps Qt events running meanwhile.
            QTest::qWait(50);
        }
        return false;
    }
    // Asks the program to end and kills it if it is still there after three seconds. The
    // destructor calls this again after an explicit stop; by then the process is not running and
    // the output gathered earlier is kept.
    QString stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
        // Read after the exit, so that lines written during shutdown are included.
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port;
    QString m_output;
};

} // namespace

class TestProxy : public QObject, protected ServiceHarness {
    Q_OBJECT
private:
    void store(const NetworkProxy& p) { fx->store->setData("networkProxy", QJsonDocument(p.toJson()).toJson()); }

    // name: what the proxy calls itself in the Via header it adds.
    std::unique_ptr<ProxyProcess> startTinyproxy(const QString& name = QStringLiteral("tinyproxy"))
    {
        const quint16 port = unusedPort();
        // The name is part of the file name, so two proxies in one test do not overwrite each
        // other's configuration.
        QFile conf(fx->dir.filePath(name + ".conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return nullptr;
        conf.write(QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Connect\n"
                                  "ViaProxyName \"%2\"\n")
                       .arg(port)
                       .arg(name)
                       .toUtf8());
        // QFile buffers its writes; closing puts the whole configuration on disk before tinyproxy
        // starts to read it.
        conf.close();
        auto p = std::make_unique<ProxyProcess>("tinyproxy", QStringList{"-d", "-c", conf.fileName()}, port);
        // If the proxy never answers, p still owns the process and its destructor stops it.
        // Callers must check for null.
        return p->waitReady() ? std::move(p) : nullptr;
    }
    std::unique_ptr<ProxyProcess> startMicrosocks()
    {
        const quint16 port = unusedPort();
        auto p = std::make_unique<ProxyProcess>("microsocks", QStringList{"-i", "127.0.0.1", "-p", QString::number(port)}, port);
        return p->waitReady() ? std::move(p) : nullptr;
    }

private Q_SLOTS:
    void init() { QVERIFY(startService()); }
    void cleanup() { stopService(); }

    // --- through real proxies ------------------------------------------------------------------------
    void throughTinyproxy_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::newRow("stream") << true;
        QTest::newRow("plain") << false;
    }
    void throughTinyproxy()
    {
        QFETCH(bool, streaming);
        auto tp = startTinyproxy();
        QVERIFY(tp);
        store(proxy(NetworkProxy::ProxyType::http, QString::number(tp->port())));
        server->enqueue(streaming ? ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "via proxy"}})})
                                  : ScriptedReply::completion("via proxy"));
        LogCapture log;
        auto rec = send(service, chatModel(server->url()), streaming);
        QVERIFY(waitDone(rec));
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        QCOMPARE(rec->response().content, QString("via proxy"));
        // The proxy adds this header on the way, so finding it at the server proves that the
        // request did not go direct.
        const auto via = server->lastRequest().findHeader("via");
        QVERIFY(via && via->contains("tinyproxy"));
        QVERIFY(log.contains(QStringLiteral("[Proxy] Using HTTP proxy%1: 127.0.0.1:%2")
                                 .arg(streaming ? " for streaming" : "")
                                 .arg(tp->port())));
    }

    // A changed proxy serves the next call; a stream that started through the earlier one
    // finishes through it, and that proxy's connections end with it.
    void proxyChangeTakesTheNewProxy()
    {
        auto first = startTinyproxy(QStringLiteral("proxy-one"));
        auto second = startTinyproxy(QStringLiteral("proxy-two"));
        QVERIFY(first && second);
        server->setKeepAlive(true);
        store(proxy(NetworkProxy::ProxyType::http, QString::number(first->port())));
        QPointer<LoopbackExchange> held;
        server->handler = [&](const RecordedRequest&, LoopbackExchange* ex) {
            // The exchange is left open after its first chunk, so the stream is still running when
            // the setting changes. The QPointer turns null if the exchange is deleted before the
            // test returns to it.
            held = ex;
            ex->startStream();
            ex->write(sseFrame(QJsonDocument(ScriptedReply::chunk({{"content", "one "}})).toJson(QJsonDocument::Compact)));
        };
        auto viaFirst = send(service, chatModel(server->url()), true);
        QTRY_COMPARE(viaFirst->chunks, QStringList{"one "});
        QVERIFY(server->lastRequest().header("via").contains("proxy-one"));

        store(proxy(NetworkProxy::ProxyType::http, QString::number(second->port())));
        // Without the handler the queued reply answers the next request; the handler would hold
        // that one open as well.
        server->handler = {};
        server->enqueue(ScriptedReply::completion("two"));
        auto viaSecond = send(service, chatModel(server->url()), false);
        QVERIFY(waitDone(viaSecond));
        QVERIFY2(viaSecond->result->isOk(), qPrintable(viaSecond->describe()));
        QCOMPARE(viaSecond->response().content, QString("two"));
        QVERIFY(server->lastRequest().header("via").contains("proxy-two"));
        // Counted while the held stream still needs the first proxy, so its end must lower the
        // number by exactly one.
        const int pools = service.connectionPoolCount();

        QVERIFY(held);
        held->write(sseFrame(QJsonDocument(ScriptedReply::chunk({{"content", "done"}})).toJson(QJsonDocument::Compact)));
        held->write(sseFrame("[DONE]"));
        held->close();
        QVERIFY(waitDone(viaFirst));
        QVERIFY2(viaFirst->result->isOk(), qPrintable(viaFirst->describe()));
        QCOMPARE(viaFirst->response().content, QString("one done"));
        // Polled, because the pool may go away a little after the stream reports its end.
        QTRY_COMPARE(service.connectionPoolCount(), pools - 1);
    }

    void throughMicrosocks()
    {
        auto ms = startMicrosocks();
        QVERIFY(ms);
        store(proxy(NetworkProxy::ProxyType::socks5, QString::number(ms->port())));
        // Replies are queued in the order of the requests below: first the stream, then the
        // embedding.
        server->enqueue(ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "socks"}})}));
        server->enqueue(ScriptedReply::json(QJsonObject{{"data", QJsonArray{QJsonObject{{"embedding", QJsonArray{1, 2}}}}}}));
        LogCapture log;
        auto rec = send(service, chatModel(server->url()), true);
        QVERIFY(waitDone(rec));
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        QVERIFY(log.contains(QStringLiteral("[Proxy] Using SOCKS5 proxy for streaming: 127.0.0.1:%1").arg(ms->port())));

        EmbeddingModel em;
        em.address = server->url("/v1/embeddings");
        std::optional<EmbeddingResult> emb;
        service.generateEmbedding("x", em, [&](EmbeddingResult r) { emb = r; });
        QTRY_VERIFY(emb.has_value());
        QVERIFY(emb->isOk());

        // The setting is read afresh: switched off, the next request goes direct.
        store(proxy(NetworkProxy::ProxyType::socks5, QString::number(ms->port()), {}, false));
        server->enqueue(ScriptedReply::completion("direct"));
        auto direct = send(service, chatModel(server->url()), false);
        QVERIFY(waitDone(direct));
        QVERIFY(direct->result->isOk());

        // The proxy's output is collected in stop(), so it has to end before its connections can
        // be counted.
        const QString out = ms->stop();
        const QString target = QStringLiteral("connected to 127.0.0.1:%1").arg(server->port());
        QCOMPARE(out.count(target), 2); // the stream and the embedding, not the direct request
    }

    void directWhenProxyDoesNotApply_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("ignore");
        QTest::addColumn<bool>("enabled");
        // Each row turns the proxy off by a different rule: the host is on the ignore list, the
        // proxy type does not match the address scheme, or the setting is disabled.
        QTest::newRow("ignored host") << int(NetworkProxy::ProxyType::socks5) << "localhost, 127.0.0.1" << true;
        QTest::newRow("https proxy, http address") << int(NetworkProxy::ProxyType::https) << "" << true;
        QTest::newRow("disabled") << int(NetworkProxy::ProxyType::http) << "" << false;
    }
    void directWhenProxyDoesNotApply()
    {
        QFETCH(int, type);
        QFETCH(QString, ignore);
        QFETCH(bool, enabled);
        // The proxy's port has nobody listening: only a direct request can succeed.
        store(proxy(NetworkProxy::ProxyType(type), QString::number(unusedPort()), ignore, enabled));
        server->enqueue(ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "d"}})}));
        LogCapture log;
        auto rec = send(service, chatModel(server->url()), true);
        QVERIFY(waitDone(rec));
        QVERIFY2(rec->result->isOk(), qPrintable(rec->describe()));
        QVERIFY(!log.contains("[Proxy] Using"));
    }

    // A proxy that cannot be reached fails the request. The zero request count shows that there is
    // no silent fallback to a direct connection.
    void deadProxyIsATransportError()
    {
        store(proxy(NetworkProxy::ProxyType::socks5, QString::number(unusedPort())));
        auto rec = send(service, chatModel(server->url()), true);
        QVERIFY(waitDone(rec));
        QCOMPARE(rec->error().source, ModelError::Source::Transport);
        QCOMPARE(server->requestCount(), 0);
    }
};

// The .moc file below holds the meta-object code of the Q_OBJECT class above. It is needed because
// the class is declared in a .cpp file and not in a header.
TEGU_TEST_MAIN(TestProxy)
#include "test_proxy.moc"
