#pragma once
// Shared helpers of the model client's end-to-end tests.

#include "common/loopback_server.h"
#include "model_client/ai_service.h"
#include "platform/dispatch.h"
#include "platform/user_defaults.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QSignalSpy>
#include <QTest>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <utility>

namespace tegu::test {

// A listening socket on a free loopback port; port stays 0 when that fails. A small receive
// buffer (inherited by what it accepts) makes a slow reader.
inline int listenOnLoopback(quint16& port, int receiveBuffer = 0)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener, 64) == 0
        && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    return listener;
}

// Counts the events the main thread dispatches, so that pieces handed over within one event
// count as one delivery. A mark posted from a delivery does not tell deliveries apart: a
// delivery of its own posted before it (the stream's end, a timer's) runs ahead of it.
class EventTurns : public QObject {
public:
    static quint64 now()
    {
        static EventTurns* turns = [] {
            auto* t = new EventTurns(QCoreApplication::instance());
            QCoreApplication::instance()->installEventFilter(t);
            return t;
        }();
        return turns->m_turn;
    }

protected:
    bool eventFilter(QObject*, QEvent*) override
    {
        ++m_turn;
        return false;
    }

private:
    using QObject::QObject;
    quint64 m_turn = 0;
};

struct CallRecord {
    int completions = 0;
    int deliveries = 0; // the events of the main thread in which pieces were delivered
    std::optional<quint64> deliveryTurn; // the last of them
    bool allOnMain = true;
    bool completedBeforeReturn = false;
    bool returned = false;
    bool chunkAfterCompletion = false;
    QList<StreamPiece> pieces;
    QStringList chunks; // the pieces' texts
    std::optional<ModelResult> result;

    const APIResponse& response() const { return result->value(); }
    const ModelError& error() const { return result->error(); }
    // For failure messages: never throws, whatever the outcome.
    QString describe() const
    {
        if (!result)
            return QStringLiteral("no result");
        return result->isOk() ? QStringLiteral("response: ") + result->value().content
                              : QStringLiteral("error: ") + result->error().localizedDescription();
    }
};

inline Message userMessage(const QString& text)
{
    Message m;
    m.role = Message::MessageRole::user;
    m.content = text;
    return m;
}

inline AIModel chatModel(const QString& address, const QString& token = QStringLiteral("sk-test"))
{
    AIModel m;
    m.address = address;
    m.model = QStringLiteral("fake-model");
    m.token = token;
    return m;
}

// Sends one request; the record fills in as callbacks arrive.
inline std::shared_ptr<CallRecord> send(AIService& service, const AIModel& model, bool streaming,
                                        std::optional<QUuid> id = std::nullopt, RequestHandle* handleOut = nullptr,
                                        const QList<Message>& messages = {userMessage(QStringLiteral("hi"))})
{
    auto rec = std::make_shared<CallRecord>();
    ChunkCallback onChunk;
    if (streaming)
        onChunk = [rec](const StreamPiece& piece) {
            rec->allOnMain = rec->allOnMain && isMainThread();
            if (rec->completions > 0)
                rec->chunkAfterCompletion = true;
            rec->pieces.append(piece);
            rec->chunks.append(piece.text);
            if (const quint64 turn = EventTurns::now(); rec->deliveryTurn != turn) {
                ++rec->deliveries;
                rec->deliveryTurn = turn;
            }
        };
    RequestHandle h = service.sendRequest(messages, std::nullopt, model, 0.7, std::nullopt, id, onChunk,
                                          [rec](ModelResult r) {
                                              rec->allOnMain = rec->allOnMain && isMainThread();
                                              if (!rec->returned)
                                                  rec->completedBeforeReturn = true;
                                              ++rec->completions;
                                              rec->result = std::move(r);
                                          });
    rec->returned = true;
    if (handleOut)
        *handleOut = h;
    return rec;
}

// The pieces with neighbours of the same kind of text joined: how they come apart depends on
// how they arrive (those that arrive together come as one).
inline QList<StreamPiece> joinedPieces(const QList<StreamPiece>& pieces)
{
    QList<StreamPiece> out;
    for (const StreamPiece& p : pieces) {
        if (!out.isEmpty() && out.last().kind == p.kind && p.kind != StreamPiece::Kind::Error)
            out.last().text += p.text;
        else
            out.append(p);
    }
    return out;
}

// Waits for the completion, then a little longer to catch a second one.
inline bool waitDone(const std::shared_ptr<CallRecord>& rec, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (rec->completions == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(30);
    return rec->completions == 1;
}

inline quint16 unusedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

inline ScriptedReply errorReply(int status, const QString& message = QStringLiteral("scripted failure"))
{
    return ScriptedReply::json(QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), message}}}},
                              status);
}

// A fresh store for the settings the client reads, and short delays.
class ServiceFixture {
public:
    ServiceFixture()
        : store(std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.sqlite3"))))
    {
        AIService::shared().setDefaults(store.get());
        AIService::Timing t;
        t.retryDelayMs = 20;
        t.pollIntervalMs = 30;
        AIService::shared().setTiming(t);
    }
    ~ServiceFixture() { AIService::shared().setDefaults(nullptr); }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
};

// Mixed into a test class: a fresh settings store and a started loopback server per test
// function (start in init, stop in cleanup).
class ServiceHarness {
protected:
    std::unique_ptr<ServiceFixture> fx;
    std::unique_ptr<LoopbackServer> server;
    AIService& service = AIService::shared();

    bool startService()
    {
        fx = std::make_unique<ServiceFixture>();
        server = std::make_unique<LoopbackServer>();
        return server->listen();
    }
    void stopService()
    {
        server.reset();
        fx.reset();
    }
};

} // namespace tegu::test
