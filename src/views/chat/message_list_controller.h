#pragma once
// The chat's message list: the current session's messages that are shown (a tool message
// only with sub-agent runs or in the debug mode), as rows keyed by message id, the newest
// first (the list is laid out from the bottom). Appending a
// message inserts one row; a streamed chunk changes only the row of the message it goes to,
// and only that row gets the streamed text. A change of the message count scrolls to the
// last message; a change of session hands the streaming state to the new session and shows
// its newest messages, or the message a search hit named.

#include "views/common/id_list_model.h"
#include "views/common/message_handle.h"

#include <QObject>
#include <QStringList>
#include <QUuid>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AppState;
struct Message;

class MessageListController : public IdListModel, public MessageSource {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the chat screen")
    Q_PROPERTY(bool switching READ switching NOTIFY stateChanged)
    Q_PROPERTY(bool hasMessages READ hasMessages NOTIFY stateChanged)
    Q_PROPERTY(QStringList quickPrompts READ quickPrompts CONSTANT)
    Q_PROPERTY(QObject* rows READ rows CONSTANT)
    Q_PROPERTY(QString conversationId READ conversationId NOTIFY stateChanged)

public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1,
        RoleRole,
        IsStreamingRole,
        StreamingContentRole,
        CanRegenerateRole,
        CanEditRole,
        TextRole,
        MessageRole,       // the Message itself
        MessageHandleRole, // the message by reference, for the row's view model (a MessageHandle)
    };

    // The engine's streaming state: which message streams and its text so far.
    struct Streaming {
        std::function<std::optional<QUuid>()> messageId;
        std::function<QString()> content;
        std::function<void(std::optional<QUuid>, const QString&)> set;
        std::function<void(const QString&)> sendText; // the quick prompts: the input's text, then send
    };

    MessageListController(AppState& state, Streaming streaming, QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const Message* messageForKey(const QString& key, qsizetype hint) const override;

    static bool isMessageVisible(const Message& message, bool debugMode);
    static QStringList kQuickPrompts();

    bool switching() const;
    bool hasMessages() const;
    QStringList quickPrompts() const { return kQuickPrompts(); }
    QObject* rows() { return this; }
    QString conversationId() const;

    Q_INVOKABLE void sendQuickPrompt(const QString& text);
    // The engine's streamed text grew or its streaming message changed.
    void streamingChanged();
    // A search hit: its message is brought into view once its session is current.
    void revealMessage(const QUuid& sessionId, const QUuid& messageId);
    // Current-session row of the message with this id, or -1.
    int rowOfMessage(const QUuid& id) const { return rowOfKey(id.toString(QUuid::WithoutBraces).toUpper()); }

signals:
    void stateChanged();
    void scrollToRow(int row);   // the row to the bottom edge, 0 the newest (-1: nothing moves)
    void revealRow(int row);     // the row into view, from its top

private:
    void resync();
    void sessionSwitched();
    void messageCountMaybeChanged();
    const Message* messageAt(int row) const;
    // The row's place counted from the oldest row: its message is at that index or after it.
    qsizetype placeOfRow(int row) const { return rowCount() - 1 - row; }

    AppState& m_state;
    Streaming m_streaming;
    std::optional<QUuid> m_shownStreamingId;
    // The session the rows were made from; it stays the current one's only after resync()
    std::optional<QUuid> m_rowsSessionId;
    qsizetype m_lastCount = -1; // -1: no current session
    bool m_sessionSwitched = false;
    std::optional<std::pair<QUuid, QUuid>> m_reveal; // session, message
    mutable quint64 m_handles = 0;
};

} // namespace tegu
