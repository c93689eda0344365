// A call reaches the model once. Against a keep-alive server that closes its connections at
// awkward moments (right after a whole streamed answer, or after reading a request and before
// any byte of its answer), hundreds of calls one after another: a call whose answer had begun
// is never sent again, and a chat or embedding call whose connection closed before any byte of
// an answer is sent once more, and only once.

#include "common/test_main.h"
#include "common/wait.h"
#include "model_client/connection_pool.h"
#include "service_test_support.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

using namespace tegu;
using namespace tegu::test;

namespace {

// What the server does with one copy of a call.
enum class Move {
    Answer,            // a whole streamed (or plain) answer; the connection stays for the next request
    AnswerThenClose,   // the same, then the connection closes at once, without a word about it
    UnsizedThenClose,  // the same without its length: the close ends the answer
    CloseBeforeAnswer, // the request is read whole, then the connection closes without a byte
    HoldThenClose,     // the same after holding the request a while (as a model at work)
};

// The call a request carries: "call <n>" in its last message, or a task's status poll of call n
// (GET .../tasks/call-<n>), counted apart from its call from kPoll on; -1 for none.
constexpr int kPoll = 1 << 20;
int callOf(const QByteArray& request)
{
    static const QRegularExpression pollPattern(QStringLiteral("^GET [^ ]*/tasks/call-(\\d+) "));
    static const QRegularExpression callPattern(QStringLiteral("call (\\d+)"));
    const QString text = QString::fromUtf8(request);
    if (const QRegularExpressionMatch poll = pollPattern.match(text); poll.hasMatch())
        return kPoll + poll.captured(1).toInt();
    const QRegularExpressionMatch match = callPattern.match(text);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// A whole answer to the request of the call, streamed, plain or an embedding (whose vector
// starts with the call's number), in the writes a model's server makes: the head and each event
// of a stream leave in writes of their own.
QList<QByteArray> answerWrites(int call, const QByteArray& requestLine, const QByteArray& requestBody)
{
    const QByteArray text = "call " + QByteArray::number(call % kPoll);
    const QJsonObject request = QJsonDocument::fromJson(requestBody).object();
    const auto whole = [](const QByteArray& body) {
        return QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                 + QByteArray::number(body.size()) + "\r\n\r\n" + body};
    };
    // A task: its submission is answered with the task's id, its status poll with its end.
    if (call >= kPoll)
        return whole(R"({"status":"succeeded","result":")" + text + R"("})");
    if (requestLine.contains("/tasks "))
        return whole(R"({"id":"call-)" + QByteArray::number(call) + R"("})");
    if (request.contains(QStringLiteral("input")))
        return whole(ScriptedReply::embedding({double(call), 0.5}).body);
    if (request.value(QStringLiteral("stream")).toBool()) {
        const auto event = [](const QByteArray& content) {
            const QByteArray frame = "data: "
                + QJsonDocument(ScriptedReply::chunk({{QStringLiteral("content"), QString::fromUtf8(content)}}))
                      .toJson(QJsonDocument::Compact)
                + "\n\n";
            return QByteArray::number(frame.size(), 16) + "\r\n" + frame + "\r\n";
        };
        const QByteArray done = "data: [DONE]\n\n";
        return {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                event(text.first(5)), event(text.mid(5)),
                QByteArray::number(done.size(), 16) + "\r\n" + done + "\r\n0\r\n\r\n"};
    }
    return whole(ScriptedReply::completion(QString::fromUtf8(text)).body);
}

// The writes of a move that answers: an unsized answer leaves out its length.
QList<QByteArray> writesFor(Move move, int call, const QByteArray& requestLine, const QByteArray& requestBody)
{
    QList<QByteArray> writes = answerWrites(call, requestLine, requestBody);
    if (move == Move::UnsizedThenClose) {
        QByteArray& head = writes.first();
        const qsizetype at = head.indexOf("Content-Length: ");
        if (at >= 0)
            head.remove(at, head.indexOf("\r\n", at) + 2 - at);
    }
    return writes;
}

using Policy = std::function<Move(int call, int copy)>;

// A keep-alive server that counts the copies of each call that arrive and plays
// `policy(call, copy)` for each, copy 0 being the first to arrive.
class CountingPeer {
public:
    virtual ~CountingPeer() = default;
    virtual QString url() const = 0;
    // Copies of each call that arrived, by call.
    virtual QMap<int, int> copies() const = 0;
};

// Over plain HTTP, on threads of its own (one per connection, blocked in recv), so that it
// answers and closes the moment a request is in, whatever the test's thread is doing.
class CountingServer : public CountingPeer {
public:
    explicit CountingServer(Policy policy, int holdMs = 0) : m_policy(std::move(policy)), m_holdMs(holdMs)
    {
        // A port that a server of this run had is an origin the client may keep a connection to
        // (it answered there): each server takes a port none had, holding those turned down
        // meanwhile so that the system does not give them again.
        static QSet<quint16> had;
        std::vector<int> turnedDown;
        for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
            m_listener = listenOnLoopback(m_port);
            if (m_port != 0 && had.contains(m_port)) {
                turnedDown.push_back(std::exchange(m_listener, -1));
                m_port = 0;
            }
        }
        for (const int fd : turnedDown)
            ::close(fd);
        if (m_port != 0) {
            had.insert(m_port);
            m_acceptor = std::thread([this] { acceptLoop(); });
        }
    }
    ~CountingServer()
    {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_acceptor.joinable())
            m_acceptor.join();
        {
            std::lock_guard lock(m_mutex);
            for (const int fd : m_open)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : m_connections)
            t.join();
        ::close(m_listener);
    }

    quint16 port() const { return m_port; }
    QString url() const override { return QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(m_port); }
    QMap<int, int> copies() const override
    {
        std::lock_guard lock(m_mutex);
        return m_copies;
    }

private:
    void acceptLoop()
    {
        while (!m_stopping) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            std::lock_guard lock(m_mutex);
            m_open.push_back(fd);
            m_connections.emplace_back([this, fd] { converse(fd); });
        }
    }

    void converse(int fd)
    {
        QByteArray pending;
        char buffer[1 << 16];
        bool open = true;
        while (open && !m_stopping) {
            const qsizetype headEnd = pending.indexOf("\r\n\r\n");
            qsizetype bodyLength = -1;
            if (headEnd >= 0) {
                const QByteArray head = pending.first(headEnd).toLower();
                const qsizetype at = head.indexOf("content-length:");
                bodyLength = at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
            }
            if (headEnd < 0 || pending.size() < headEnd + 4 + bodyLength) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                pending.append(buffer, n);
                continue;
            }
            const QByteArray requestLine = pending.first(pending.indexOf("\r\n"));
            const QByteArray body = pending.mid(headEnd + 4, bodyLength);
            pending.remove(0, headEnd + 4 + bodyLength);
            open = answer(fd, requestLine, body);
        }
        std::lock_guard lock(m_mutex);
        std::erase(m_open, fd);
        ::close(fd);
    }

    // Plays the policy for one request; whether the connection stays open.
    bool answer(int fd, const QByteArray& requestLine, const QByteArray& body)
    {
        const int call = callOf(requestLine + "\r\n" + body);
        int copy = 0;
        {
            std::lock_guard lock(m_mutex);
            copy = m_copies[call]++;
        }
        const Move move = m_policy(call, copy);
        if (move == Move::HoldThenClose)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_holdMs));
        if (move == Move::CloseBeforeAnswer || move == Move::HoldThenClose)
            return false;
        for (const QByteArray& w : writesFor(move, call, requestLine, body))
            if (::send(fd, w.constData(), size_t(w.size()), MSG_NOSIGNAL) != w.size())
                return false;
        return move == Move::Answer;
    }

    Policy m_policy;
    int m_holdMs = 0;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping = false;
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_connections; // as m_mutex until the acceptor has ended
    std::vector<int> m_open;                // as m_mutex
    QMap<int, int> m_copies;                // as m_mutex
};

// Over https, on the test's own thread: the close comes as a TLS alert ahead of the
// connection's end, another path through the client's network layer.
class TlsCountingServer : public CountingPeer {
public:
    TlsCountingServer(Policy policy, const QString& dir)
    {
        const auto certificate = makeTestCertificate(dir);
        if (!certificate) {
            qWarning("openssl could not make a certificate");
            return;
        }
        trustCertificate(certificate->certificate());
        m_server.setKeepAlive(true);
        m_server.handler = [this, policy = std::move(policy)](const RecordedRequest& request, LoopbackExchange* ex) {
            const int call = callOf(request.requestLine + "\r\n" + request.body);
            const Move move = policy(call, m_copies[call]++);
            if (move != Move::CloseBeforeAnswer)
                for (const QByteArray& w : writesFor(move, call, request.requestLine, request.body))
                    ex->write(w);
            if (move != Move::Answer)
                ex->close();
        };
        m_listening = m_server.listenTls(certificate->certificate(), certificate->key());
    }
    bool listening() const { return m_listening; }
    QString url() const override { return m_server.url(); }
    QMap<int, int> copies() const override { return m_copies; }

private:
    LoopbackServer m_server;
    QMap<int, int> m_copies;
    bool m_listening = false;
};

// Passes each connection on to a server on another port, holding what that server sends for the
// first holdMs of the connection: a TLS handshake that takes that long.
class SlowHandshakeRelay {
public:
    SlowHandshakeRelay(quint16 upstream, int holdMs) : m_upstream(upstream), m_holdMs(holdMs)
    {
        m_listener = listenOnLoopback(m_port);
        if (m_port != 0)
            m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~SlowHandshakeRelay()
    {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_acceptor.joinable())
            m_acceptor.join();
        for (std::thread& t : m_connections)
            t.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    void acceptLoop()
    {
        while (!m_stopping) {
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                return;
            m_connections.emplace_back([this, client] { pass(client); });
        }
    }
    void pass(int client)
    {
        const auto start = std::chrono::steady_clock::now();
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_upstream);
        bool open = ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        char buffer[1 << 16];
        while (open && !m_stopping) {
            const bool held = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(m_holdMs);
            pollfd fds[2] = {{client, POLLIN, 0}, {server, short(held ? 0 : POLLIN), 0}};
            if (::poll(fds, 2, 10) < 0)
                break;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                open = n > 0 && ::send(fds[1 - i].fd, buffer, size_t(n), MSG_NOSIGNAL) == n;
            }
        }
        ::close(server);
        ::close(client);
    }

    quint16 m_upstream;
    int m_holdMs;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping = false;
    std::thread m_acceptor;
    std::vector<std::thread> m_connections; // the acceptor's until it has ended
};

// Policies by name, for the tables.
Policy policyNamed(const QString& name)
{
    if (name == QLatin1String("kept"))
        return [](int, int) { return Move::Answer; };
    if (name == QLatin1String("closed after each answer"))
        return [](int, int) { return Move::AnswerThenClose; };
    if (name == QLatin1String("closed after every third answer"))
        return [](int call, int) { return call % 3 == 2 ? Move::AnswerThenClose : Move::Answer; };
    if (name == QLatin1String("first copy closed"))
        return [](int call, int copy) { return call >= 0 && copy == 0 ? Move::CloseBeforeAnswer : Move::Answer; };
    if (name == QLatin1String("every copy closed"))
        return [](int call, int) { return call >= 0 ? Move::CloseBeforeAnswer : Move::Answer; };
    return {};
}

} // namespace

class TestSingleSend : public QObject, protected ServiceHarness {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        fx = std::make_unique<ServiceFixture>();
        // No retry of the caller's own: what reaches the server is the client's doing alone.
        fx->store->setInteger("autoRetryCount", 0);
    }
    void cleanup()
    {
        QTRY_COMPARE(service.streamCount(), 0);
        fx.reset();
    }

    // Calls one after another, each sent the moment the last has ended (as a tool round's
    // follow-ups are), over connections the server keeps or closes right after an answer:
    // each reaches the server once and is answered once.
    void answeredCallReachesTheServerOnce_data()
    {
        QTest::addColumn<QString>("policy");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("callers"); // calls under way at once
        QTest::newRow("stream, kept") << "kept" << true << false << 1;
        QTest::newRow("stream, closed after each answer") << "closed after each answer" << true << false << 1;
        QTest::newRow("stream, closed after every third answer") << "closed after every third answer" << true << false << 1;
        QTest::newRow("stream, closed after each answer, 4 at once") << "closed after each answer" << true << false << 4;
        QTest::newRow("plain, closed after each answer") << "closed after each answer" << false << false << 1;
        QTest::newRow("stream, https, closed after each answer") << "closed after each answer" << true << true << 1;
        QTest::newRow("stream, https, closed after every third answer") << "closed after every third answer" << true << true << 1;
        QTest::newRow("plain, https, closed after each answer") << "closed after each answer" << false << true << 1;
    }
    void answeredCallReachesTheServerOnce()
    {
        QFETCH(QString, policy);
        QFETCH(bool, streaming);
        QFETCH(bool, tls);
        QFETCH(int, callers);
        constexpr int kCalls = 240;
        const std::unique_ptr<CountingPeer> peer = makePeer(policyNamed(policy), tls);
        QVERIFY(peer);
        CountingPeer& server = *peer;

        QList<std::shared_ptr<CallRecord>> records(kCalls);
        int next = 0;
        const auto sendNext = [&](int index) {
            records[index] = send(service, chatModel(server.url()), streaming, std::nullopt, nullptr,
                                  {userMessage(QStringLiteral("call %1").arg(index))});
        };
        for (; next < callers; ++next)
            sendNext(next);
        QDeadlineTimer deadline(120000);
        while (!deadline.hasExpired()) {
            int running = 0;
            for (int i = 0; i < next; ++i)
                running += records[i]->completions == 0 ? 1 : 0;
            // Each ended call makes room for the next, sent at once.
            for (; running < callers && next < kCalls; ++next, ++running)
                sendNext(next);
            if (running == 0 && next == kCalls)
                break;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 20);
        }
        QTest::qWait(200); // a late copy would arrive by now

        const QMap<int, int> copies = server.copies();
        QStringList wrong;
        for (int i = 0; i < kCalls; ++i) {
            const int n = copies.value(i);
            const bool answered = records[i]->completions == 1 && records[i]->result->isOk()
                && records[i]->response().content == QStringLiteral("call %1").arg(i);
            if (n != 1 || !answered)
                wrong.append(QStringLiteral("call %1: %2 copies, %3").arg(i).arg(n).arg(records[i]->describe()));
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("%1 of %2 calls: ").arg(wrong.size()).arg(kCalls)
                                             + wrong.join(QStringLiteral("; "))));
        QCOMPARE(copies.size(), kCalls);
    }

    // A server that reads a request and closes its connection without a byte of an answer: the
    // call goes out once more on a new connection, and no more. Each call starts on a connection
    // kept from the one before, where such a close is most likely.
    void callClosedBeforeAnyByteIsSentOnceMore_data()
    {
        QTest::addColumn<QString>("policy");
        QTest::addColumn<QString>("kind"); // "stream", "plain" or "embedding"
        QTest::addColumn<bool>("tls");
        QTest::addColumn<bool>("answered"); // the copy sent again is answered
        QTest::newRow("stream, the second copy answered") << "first copy closed" << "stream" << false << true;
        QTest::newRow("stream, every copy closed") << "every copy closed" << "stream" << false << false;
        QTest::newRow("plain, the second copy answered") << "first copy closed" << "plain" << false << true;
        QTest::newRow("plain, every copy closed") << "every copy closed" << "plain" << false << false;
        QTest::newRow("embedding, the second copy answered") << "first copy closed" << "embedding" << false << true;
        QTest::newRow("embedding, every copy closed") << "every copy closed" << "embedding" << false << false;
        QTest::newRow("stream, https, every copy closed") << "every copy closed" << "stream" << true << false;
        QTest::newRow("task, every copy closed") << "every copy closed" << "task" << false << false;
    }
    void callClosedBeforeAnyByteIsSentOnceMore()
    {
        QFETCH(QString, policy);
        QFETCH(QString, kind);
        QFETCH(bool, tls);
        QFETCH(bool, answered);
        constexpr int kCalls = 30;
        const std::unique_ptr<CountingPeer> peer = makePeer(policyNamed(policy), tls);
        QVERIFY(peer);
        CountingPeer& server = *peer;
        for (int i = 0; i < kCalls; ++i) {
            // A call the server answers first leaves a kept connection.
            const Outcome warm = call(kind == QLatin1String("task") ? QStringLiteral("plain") : kind, server.url(),
                                      QStringLiteral("warm"));
            QVERIFY2(warm.ok, qPrintable(warm.text));

            const Outcome outcome = call(kind, server.url(), QStringLiteral("call %1").arg(i));
            QVERIFY2(outcome.completions == 1, qPrintable(QString::number(outcome.completions)));
            QTest::qWait(20); // a late copy would arrive by now
            QCOMPARE(server.copies().value(i), 2);
            if (answered) {
                QVERIFY2(outcome.ok, qPrintable(outcome.text));
                QCOMPARE(outcome.text, QStringLiteral("call %1").arg(i));
            } else {
                QVERIFY(!outcome.ok);
                QVERIFY2(outcome.text.contains(QStringLiteral("服务器关闭了连接")), qPrintable(outcome.text));
            }
        }
    }

    // A server that reads a request whole and closes its connection without a byte of an answer,
    // at once or after holding the request a while, may have run it (and billed it): the call is
    // not sent again, and says that the server closed the connection. Only a kept connection that
    // closes as the request goes out (its server had closed it before the request came) is one
    // the server cannot have taken the request on; callClosedBeforeAnyByteIsSentOnceMore has it.
    void callTheServerMayHaveTakenIsNotSentAgain_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("kept"); // the call goes on a connection kept from a call before
        QTest::addColumn<int>("holdMs");
        QTest::newRow("plain, new connection, closed at once") << "plain" << false << 0;
        QTest::newRow("stream, new connection, closed at once") << "stream" << false << 0;
        QTest::newRow("embedding, new connection, closed at once") << "embedding" << false << 0;
        QTest::newRow("plain, new connection, held") << "plain" << false << 400;
        QTest::newRow("stream, new connection, held") << "stream" << false << 400;
        QTest::newRow("plain, kept connection, held") << "plain" << true << 2500;
        QTest::newRow("stream, kept connection, held") << "stream" << true << 2500;
        QTest::newRow("embedding, kept connection, held") << "embedding" << true << 2500;
    }
    void callTheServerMayHaveTakenIsNotSentAgain()
    {
        QFETCH(QString, kind);
        QFETCH(bool, kept);
        QFETCH(int, holdMs);
        const int calls = holdMs > 1000 ? 2 : 6;
        for (int i = 0; i < calls; ++i) {
            // A server of its own each time: the first call to it goes on a new connection.
            CountingServer server([](int call, int) { return call >= 0 ? Move::HoldThenClose : Move::Answer; }, holdMs);
            QVERIFY(server.port() != 0);
            if (kept) {
                const Outcome warm = call(kind, server.url(), QStringLiteral("warm"));
                QVERIFY2(warm.ok, qPrintable(warm.text));
            }
            const Outcome outcome = call(kind, server.url(), QStringLiteral("call %1").arg(i), holdMs + 10000);
            QCOMPARE(outcome.completions, 1);
            QTest::qWait(50); // a late copy would arrive by now
            QCOMPARE(server.copies().value(i), 1);
            QVERIFY(!outcome.ok);
            QVERIFY2(outcome.text.contains(QStringLiteral("服务器关闭了连接")), qPrintable(outcome.text));
        }
    }

    // A server that reads a request whole on a connection opened for it, and closes it without a
    // byte, may have run it: the call is not sent again. The server answered before, each time
    // on a connection it closed behind its answer, so the next call goes on a new one; several
    // calls at once each go on a new one too (the network layer tells only the request first in
    // its queue that a connection opens, and several may wait on one manager).
    void callOnAConnectionOpenedForItIsNotSentAgain_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("atOnce");
        for (const char* kind : {"stream", "plain", "embedding", "task"}) {
            QTest::addRow("%s, one", kind) << QString::fromLatin1(kind) << 1;
            QTest::addRow("%s, 4 at once", kind) << QString::fromLatin1(kind) << 4;
        }
    }
    void callOnAConnectionOpenedForItIsNotSentAgain()
    {
        QFETCH(QString, kind);
        QFETCH(int, atOnce);
        // Unnumbered calls (the warm-up) are answered, then their connection closes.
        CountingServer server([](int call, int) { return call >= 0 ? Move::CloseBeforeAnswer : Move::AnswerThenClose; });
        QVERIFY(server.port() != 0);
        int next = 0;
        for (int round = 0; round < 3; ++round) {
            QList<std::shared_ptr<Outcome>> warm;
            for (int i = 0; i < atOnce; ++i)
                warm.append(startCall(QStringLiteral("plain"), server.url(), QStringLiteral("warm")));
            QVERIFY(waitUntil([&] { return std::all_of(warm.begin(), warm.end(), [](const auto& o) { return o->completions > 0; }); }));
            for (const auto& o : warm)
                QVERIFY2(o->ok, qPrintable(o->text));
            QTest::qWait(50); // the closes behind the answers are seen

            QList<std::pair<int, std::shared_ptr<Outcome>>> calls;
            for (int i = 0; i < atOnce; ++i, ++next)
                calls.append({next, startCall(kind, server.url(), QStringLiteral("call %1").arg(next))});
            QVERIFY(waitUntil([&] { return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.second->completions > 0; }); }));
            QTest::qWait(100); // a copy sent again would arrive by now
            for (const auto& [n, outcome] : calls) {
                QCOMPARE(outcome->completions, 1);
                QVERIFY(!outcome->ok);
                QVERIFY2(outcome->text.contains(QStringLiteral("服务器关闭了连接")), qPrintable(outcome->text));
                QVERIFY2(server.copies().value(n) == 1,
                         qPrintable(QStringLiteral("call %1 arrived %2 times").arg(n).arg(server.copies().value(n))));
            }
        }
    }

    // A call stopped while the connection opened for it is still coming up (its TLS handshake
    // slow) leaves that connection to its manager with no request on it. A later call that went
    // on it would pass for one on a kept connection: closed there without an answer (the server
    // read it whole), it may have been run, and is not sent again.
    void connectionLeftByAStoppedCallIsNotTakenForAKeptOne()
    {
        TlsCountingServer server([](int call, int) { return call >= 0 ? Move::CloseBeforeAnswer : Move::AnswerThenClose; },
                                 fx->dir.path());
        QVERIFY(server.listening());
        QUrl address(server.url());
        SlowHandshakeRelay relay(quint16(address.port()), 700);
        QVERIFY(relay.port() != 0);
        address.setPort(relay.port());
        const QString url = address.toString();
        const Outcome warm = call(QStringLiteral("plain"), url, QStringLiteral("warm"));
        QVERIFY2(warm.ok, qPrintable(warm.text));
        QTest::qWait(50); // the close behind the answer is seen

        RequestHandle handle;
        auto stopped = send(service, chatModel(url), false, std::nullopt, &handle, {userMessage(QStringLiteral("stopped"))});
        QTest::qWait(200); // its connection is coming up
        handle.cancel();
        QVERIFY(waitDone(stopped));
        QVERIFY(stopped->error().isCancelled());
        QTest::qWait(1000); // the handshake has ended, with no request to send

        const Outcome outcome = call(QStringLiteral("plain"), url, QStringLiteral("call 0"));
        QCOMPARE(outcome.completions, 1);
        QVERIFY(!outcome.ok);
        QVERIFY2(outcome.text.contains(QStringLiteral("服务器关闭了连接")), qPrintable(outcome.text));
        QTest::qWait(100); // a copy sent again would arrive by now
        QCOMPARE(server.copies().value(0), 1);
    }

    // Qt's notice that a connection opens for a reply passes through its network thread's queue:
    // it may reach the reply after the request has gone out (seen on a loaded machine). A close
    // without an answer on a new connection, to an origin that never answered, is not taken for
    // a kept connection's, whether or not that notice came first.
    void aNewConnectionIsKnownWithoutItsConnectingNotice_data()
    {
        QTest::addColumn<bool>("notice");
        QTest::newRow("notice first") << true;
        QTest::newRow("notice after the request went out") << false;
    }
    void aNewConnectionIsKnownWithoutItsConnectingNotice()
    {
        QFETCH(bool, notice);
        CountingServer server([](int, int) { return Move::CloseBeforeAnswer; });
        QVERIFY(server.port() != 0);
        const PreparedRequest request{QUrl(server.url()), "POST", {{"Content-Type", "application/json"}},
                                      R"({"messages":[{"role":"user","content":"call 0"}]})"};
        QNetworkReply* reply = service.send(request, QNetworkProxy(QNetworkProxy::NoProxy), 10000);
        // before the notice can come: the event loop has not run since the send
        if (!notice)
            QObject::disconnect(reply, &QNetworkReply::socketStartedConnecting, nullptr, nullptr);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QVERIFY(reply->error() != QNetworkReply::NoError);
        QCOMPARE(server.copies().value(0), 1);
        QVERIFY(!detail::closedAsItWentOut(reply));
        reply->deleteLater();
    }

    // A task's status polls, each answered whole ("succeeded") and its connection closed at once
    // behind the answer; a copy of a poll would be cut without a word. The answer ends the task:
    // a poll is never sent again behind it, and no copy's error stands in for it.
    //
    // An answer without a length, which the close ends, was sent again by the network layer in
    // some of the tasks. A poll whose kept connection closes as it goes out (the server had
    // closed it) is sent once more, on a new connection.
    void taskStatusAnsweredBeforeACloseEndsTheTask_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("first"); // what the first copy of each poll meets (a Move)
        QTest::addColumn<int>("copies"); // of each poll
        QTest::newRow("http") << false << int(Move::AnswerThenClose) << 1;
        QTest::newRow("https") << true << int(Move::AnswerThenClose) << 1;
        QTest::newRow("http, no length") << false << int(Move::UnsizedThenClose) << 1;
        QTest::newRow("https, no length") << true << int(Move::UnsizedThenClose) << 1;
        QTest::newRow("http, closed as it went out") << false << int(Move::CloseBeforeAnswer) << 2;
    }
    void taskStatusAnsweredBeforeACloseEndsTheTask()
    {
        QFETCH(bool, tls);
        QFETCH(int, first);
        QFETCH(int, copies);
        constexpr int kTasks = 150;
        const std::unique_ptr<CountingPeer> peer = makePeer(
            [first](int call, int copy) {
                if (call < kPoll)
                    return Move::Answer;
                if (copy == 0)
                    return Move(first);
                return first == int(Move::CloseBeforeAnswer) && copy == 1 ? Move::AnswerThenClose
                                                                         : Move::CloseBeforeAnswer;
            },
            tls);
        QVERIFY(peer);
        const QString base = QString(peer->url()).remove(QStringLiteral("/v1/chat/completions"));
        AIModel model = chatModel(base + QStringLiteral("/tasks"));
        model.type = AIModel::ModelType::asyncTask;
        model.model = QStringLiteral("video-gen");
        model.taskStatusApi = base + QStringLiteral("/tasks/${id}");
        QStringList wrong;
        for (int i = 0; i < kTasks; ++i) {
            auto rec = send(service, model, false, std::nullopt, nullptr, {userMessage(QStringLiteral("call %1").arg(i))});
            if (!waitDone(rec, 20000) || !rec->result->isOk()
                || !rec->response().content.contains(QStringLiteral("\"call %1\"").arg(i)))
                wrong.append(QStringLiteral("task %1: %2").arg(i).arg(rec->describe()));
        }
        QTest::qWait(100); // a late copy would arrive by now
        const QMap<int, int> arrived = peer->copies();
        for (int i = 0; i < kTasks; ++i)
            if (arrived.value(kPoll + i) != copies)
                wrong.append(QStringLiteral("task %1: its poll arrived %2 times").arg(i).arg(arrived.value(kPoll + i)));
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("%1 faults in %2 tasks: ").arg(wrong.size()).arg(kTasks)
                                             + wrong.join(QStringLiteral("; "))));
    }

private:
    // A call's end: its answer's text ("call <n>" for an embedding whose vector starts with n)
    // or its error, and how many times it ended.
    struct Outcome {
        int completions = 0;
        bool ok = false;
        QString text;
    };
    // Starts a call of kind ("stream", "plain", "embedding" or "task": an asynchronous task's
    // submission to <origin>/tasks); the outcome fills in as it ends.
    std::shared_ptr<Outcome> startCall(const QString& kind, const QString& url, const QString& text)
    {
        auto outcome = std::make_shared<Outcome>();
        if (kind == QLatin1String("embedding")) {
            EmbeddingModel m;
            m.address = url;
            m.model = QStringLiteral("emb");
            service.generateEmbedding(text, m, [outcome](EmbeddingResult r) {
                ++outcome->completions;
                outcome->ok = r.isOk() && !r.value().isEmpty();
                outcome->text = outcome->ok ? QStringLiteral("call %1").arg(qRound(r.value().first()))
                                            : r.isErr() ? r.error().localizedDescription() : QString();
            });
            return outcome;
        }
        AIModel model = chatModel(url);
        if (kind == QLatin1String("task")) {
            const QString base = QString(url).remove(QStringLiteral("/v1/chat/completions"));
            model = chatModel(base + QStringLiteral("/tasks"));
            model.type = AIModel::ModelType::asyncTask;
            model.model = QStringLiteral("video-gen");
            model.taskStatusApi = base + QStringLiteral("/tasks/${id}");
        }
        service.sendRequest({userMessage(text)}, std::nullopt, model, 0.7, std::nullopt, std::nullopt,
                            kind == QLatin1String("stream") ? ChunkCallback([](const StreamPiece&) {}) : ChunkCallback(),
                            [outcome](ModelResult r) {
                                ++outcome->completions;
                                outcome->ok = r.isOk();
                                outcome->text = r.isOk() ? r.value().content : r.error().localizedDescription();
                            });
        return outcome;
    }
    // A call to its end, then a little longer to catch a second end.
    Outcome call(const QString& kind, const QString& url, const QString& text, int timeoutMs = 10000)
    {
        const std::shared_ptr<Outcome> outcome = startCall(kind, url, text);
        (void)waitUntil([&] { return outcome->completions > 0; }, timeoutMs);
        QTest::qWait(30);
        return *outcome;
    }

    std::unique_ptr<CountingPeer> makePeer(Policy policy, bool tls)
    {
        if (tls) {
            auto server = std::make_unique<TlsCountingServer>(std::move(policy), fx->dir.path());
            return server->listening() ? std::move(server) : nullptr;
        }
        auto server = std::make_unique<CountingServer>(std::move(policy));
        return server->port() != 0 ? std::move(server) : nullptr;
    }
};

TEGU_TEST_MAIN(TestSingleSend)
#include "test_single_send.moc"
