#pragma once
// The client of local agents that speak ACP: JSON-RPC 2.0, one object per line, over the
// agent's standard input and output. Starts an agent for a chat, sends initialize and,
// for a chat without an agent session, session/new; the session identifier is announced
// with the notification "ACPService.sessionCreated". Main thread only.

#include "state/app_state.h"
#include "state/model_records.h"
#include "state/service_registry.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>
#include <utility>

class QProcess;
class QTimer;

namespace tegu {

class ACPService : public QObject, public ACPServiceInterface {
    Q_OBJECT
public:
    // success, error text, agent text ("name@version"), seconds from start to the answer.
    using StartCompletion = std::function<void(bool success, std::optional<QString> error,
                                               std::optional<QString> agent, std::optional<double> duration)>;

    static inline const QString sessionCreatedNotification = QStringLiteral("ACPService.sessionCreated");

    // The process-wide instance on the application's state; its agents stop when the
    // application quits.
    static ACPService& shared();
    // state: where the chats' agent sessions are looked up; it must outlive this object.
    explicit ACPService(AppState& state, QObject* parent = nullptr);
    ~ACPService() override; // stops every agent

    // acpId: the client's id as upper-case UUID text. completion runs once on the main
    // thread after this returns, unless stop(acpId) comes before the answer.
    void start(const QString& acpId, const ACPClient& client, const QUuid& chatId, StartCompletion completion);
    void stop(const QString& acpId) override;
    // Stops every agent and what they started without waiting for them: whatever is left in
    // their process groups after graceMs is killed, even when this process has ended by then.
    void stopAll(int graceMs = 2000);
    bool hasProcess(const QString& acpId) const;
    std::optional<qint64> processId(const QString& acpId) const;

    // The executable for clientName: a path (holding "/") when it is an executable file,
    // else the first executable of that name in the system's own search path.
    static std::optional<QString> findExecutable(const QString& clientName);
    // args trimmed and split at blanks; quotes group nothing.
    static QStringList splitArguments(const QString& args);
    // The chat's agent session identifier, as the live state holds it (what was last saved
    // under "chatSessions", with the changes not saved yet); nothing is decoded.
    std::optional<QString> storedACPSessionId(const QUuid& chatId) const;

    // Test aid: the wait for initialize and session/new (5 s).
    static void setAnswerTimeoutMs(int ms);
    static int answerTimeoutMs();

Q_SIGNALS:
    // An agent's process ended without being stopped.
    void agentExited(const QString& acpId, const QString& reason);

private:
    struct Agent {
        QPointer<QProcess> process;
        qint64 group = 0;
        QByteArray stdoutBuffer;
        QElapsedTimer startTime;
        qint64 nextRequestId = 1; // 0 is initialize
        bool initializePending = true;
        QHash<qint64, QString> sessionRequests; // session/new id -> pending key
    };

    void handleStdout(const QString& acpId);
    // Reader worker: the JSON-RPC answer a line of the agent holds (id and object), if any.
    static std::optional<std::pair<qint64, QJsonObject>> answerOf(QByteArrayView line);
    void handleAnswer(const QString& acpId, qint64 id, const QJsonObject& answer);
    // The agent wrote a line longer than kMaxPeerMessageBytes: its output cannot be
    // followed, so waiting starts fail and the agent is stopped.
    void endForOutput(const QString& acpId);
    void failStarts(const QString& acpId, const QString& reason);
    void handleInitializeResponse(const QString& acpId, const QJsonObject& reply);
    void initializeTimedOut(const QString& pendingKey);
    void createSession(const QString& acpId, const QUuid& chatId);
    void handleSessionNewResponse(const QString& acpId, qint64 id, const QJsonObject& reply);
    void sessionNewTimedOut(const QString& acpId, qint64 id);
    void handleExit(const QString& acpId, QProcess* process);
    bool writeMessage(const QString& acpId, const QJsonObject& message);
    QStringList keysWithPrefix(const QStringList& keys, const QString& prefix) const;
    void dropPending(const QString& acpId);
    // An agent's process group (its own process id) holds it and what it started.
    static bool groupHasMembers(qint64 group);
    static void signalGroup(qint64 group, int sig);

    QPointer<AppState> m_state;
    QHash<QString, Agent> m_agents;
    QHash<QString, StartCompletion> m_initHandlers; // pending key ("agent|chat")
    QHash<QString, QTimer*> m_initTimers;
    QHash<QString, QTimer*> m_sessionTimers; // "agent#id"
    QHash<QString, QPair<QString, QString>> m_agentInfo; // name, version
    QSet<qint64> m_groups; // groups of agents started here that may still have members
};

} // namespace tegu
