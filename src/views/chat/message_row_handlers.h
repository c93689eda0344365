#pragma once
// What a message row's buttons do on the chat screen: the decision on a screenshot, on a
// pending skill or command call (once, or always for the session), regenerating from a
// message, editing and resending a user message, and letting a waited-for command go on in
// the background. They change the current session's messages and hand over to the engine.

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

namespace tegu {

class AppState;
struct ChatSession;
struct Message;

class MessageRowHandlers : public QObject {
    Q_OBJECT
public:
    // The engine's operations the handlers end in.
    struct Engine {
        std::function<void(const QUuid& sessionId, const QUuid& toolCallId, const QString& skillName)> runConfirmedLoadSkill;
        std::function<void(const QUuid& sessionId, const QUuid& toolCallId, const QString& command)> runConfirmedCommand;
        std::function<void(std::optional<QUuid> sessionId, const Message& message, const QString& messageId)>
            runCommandInBackground;
        // Sends a text with images, or (absent text) the input as it stands.
        std::function<void(std::optional<QString> text, std::optional<QStringList> images)> sendMessage;
        std::function<void(const QString&)> setInputText;
    };

    MessageRowHandlers(AppState& state, Engine engine, QObject* parent = nullptr);

    // A continuation waiting for the user's word on a screenshot, registered by whoever pauses
    // a screenshot call; used once and removed.
    void registerScreenshotConfirmation(const QUuid& toolCallId, std::function<void(bool)> continuation);
    qsizetype pendingScreenshotConfirmations() const { return m_pendingScreenshots.size(); }

    void handleScreenshotConfirmation(std::optional<QUuid> sessionId, const Message& message, const QUuid& toolCallId,
                                      bool approved);
    void handleToolConfirmation(std::optional<QUuid> sessionId, const Message& message, const QUuid& toolCallId,
                                bool approved);
    void alwaysApproveTool(std::optional<QUuid> sessionId, const Message& message, const QUuid& toolCallId);
    void regenerateFromMessage(const Message& message);
    void editAndResend(const Message& message, const QString& editedText);
    void handleBackgroundExecution(const QString& toolCallId, const QString& messageId, const Message& message);

    // The tool id "总是允许" adds for a call's display name: "cmd-execute", "skills", or none.
    static std::optional<QString> authorizedToolType(const QString& toolName);

private:
    // Finds the call and changes it on a copy of the session written back at its index
    // (not saved); false when a lookup fails.
    bool changeToolCall(std::optional<QUuid> sessionId, const Message& message, const QUuid& toolCallId,
                        const std::function<bool(ChatSession&, qsizetype messageIndex, qsizetype callIndex)>& change);
    // Runs an approved call, only when it belongs to the session's last message.
    void runConfirmedCall(const QUuid& sessionId, const QUuid& toolCallId);

    AppState& m_state;
    Engine m_engine;
    QHash<QUuid, std::function<void(bool)>> m_pendingScreenshots;
};

} // namespace tegu
