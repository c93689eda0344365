#pragma once
// The messages of one chat session as a list model. It follows AppState by row: a streamed
// chunk or a changed message updates that row alone, messages added or removed become row
// inserts and removals, and only a replaced session list resets the model.

#include "state/message.h"

#include <QAbstractListModel>
#include <QList>
#include <QMetaType>
#include <QUuid>
#include <QtQml/qqmlregistration.h>
#include <optional>

Q_DECLARE_METATYPE(tegu::Message)

namespace tegu {

class AppState;

class MessageListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    // Empty: the current session (AppState.currentSessionId), followed as it changes.
    Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)
    // The session shown, as upper-case UUID text; empty when there is none.
    Q_PROPERTY(QString shownSessionId READ shownSessionId NOTIFY shownSessionChanged)
    // The answer that streams and its text so far: only that row's streamingContent is set.
    Q_PROPERTY(QString streamingMessageId READ streamingMessageId WRITE setStreamingMessageId NOTIFY streamingChanged)
    Q_PROPERTY(QString streamingContent READ streamingContent WRITE setStreamingContent NOTIFY streamingChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        MessageRole = Qt::UserRole + 1, // the Message itself, for the row's view model
        MessageIdRole,                  // upper-case UUID text
        RoleNameRole,                   // "user", "assistant", "system", "tool"
        ContentRole,
        IsLoadingRole,
        StreamingContentRole, // the streamed text for the streaming row, else null
    };
    Q_ENUM(Role)

    explicit MessageListModel(AppState& state, QObject* parent = nullptr);
    // Made in QML, on the state the application runs on.
    explicit MessageListModel(QObject* parent = nullptr);
    // The state that models made in QML use; the shared one until the application sets it.
    static void setAppState(AppState* state);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString sessionId() const { return m_requestedId ? m_requestedId->toString(QUuid::WithoutBraces).toUpper() : QString(); }
    void setSessionId(const QString& id);
    QString shownSessionId() const;
    QString streamingMessageId() const;
    void setStreamingMessageId(const QString& id);
    QString streamingContent() const { return m_streamingContent; }
    void setStreamingContent(const QString& text);
    int count() const { return int(m_messages.size()); }

    const Message& messageAt(int row) const { return m_messages.at(row); }
    // Row of the message with this id, or -1.
    Q_INVOKABLE int rowOfMessage(const QString& messageId) const;

signals:
    void sessionIdChanged();
    void shownSessionChanged();
    void streamingChanged();
    void countChanged();

private:
    std::optional<QUuid> wantedSession() const;
    // Takes the shown session's messages over from the state, by row when the session
    // stayed the same, by reset when another one is shown.
    void refresh();
    void syncMessages(const QList<Message>& fresh);
    int streamingRow() const;

    AppState& m_state;
    std::optional<QUuid> m_requestedId;
    std::optional<QUuid> m_shownId;
    QList<Message> m_messages;
    std::optional<QUuid> m_streamingId;
    QString m_streamingContent;
};

} // namespace tegu
