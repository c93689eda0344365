#pragma once
// The "更多" menu at the end of the input toolbar: the session's folder, its token use
// against the effective limit, its tool-call depth, the first-response latency of its
// replies and a local agent's start-up state, and the one action that empties the session.

#include "views/chat/current_session_watch.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AppState;

class SessionStatusMenu : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the chat screen")
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)

public:
    // One line of the menu: a divider, or a symbol and a text (disabled lines only show).
    struct Item {
        bool divider = false;
        QString symbol{};
        QString text{};
        bool enabled = false;
        QString tint{}; // "green", "orange" or empty
        QString action{}; // "openFolder", "clear" or empty
        bool operator==(const Item&) const = default;
    };

    // What the lines are made of, read from the state at each redraw.
    struct Facts {
        bool hasSessionId = false;
        std::optional<QString> directory;
        qint64 tokens = 0;
        qint64 limit = 0; // 0: none
        qint64 depth = 0;
        qint64 maxDepth = 0;
        std::optional<qint64> shortest, longest, average;
        std::optional<QString> agentStatus;
        bool streaming = false; // a reply streams: the messages are not cleared under it
    };
    // A local agent's state may carry its own error text: the line shows this many user-perceived
    // characters of it at most (the menu wraps it).
    static constexpr qsizetype kMaxAgentStatusCharacters = 300;
    static QList<Item> itemsFor(const Facts& facts);
    // The last 6 user-perceived characters of the folder's name.
    static QString directoryText(const QString& directory);
    static QString latencyText(std::optional<qint64> shortest, std::optional<qint64> longest,
                               std::optional<qint64> average);

    SessionStatusMenu(AppState& state, std::function<std::optional<QString>()> agentStatus,
                      std::function<bool()> streaming, QObject* parent = nullptr);

    Facts facts() const;
    QVariantList items() const;

    Q_INVOKABLE void openFolder();
    Q_INVOKABLE void clearMessages();
    // The screen's agent status or streaming changed.
    void agentStatusChanged() { emit changed(); }

signals:
    void changed();

private:
    AppState& m_state;
    std::function<std::optional<QString>()> m_agentStatus;
    std::function<bool()> m_streaming;
    CurrentSessionWatch m_watch;
};

} // namespace tegu
