#pragma once
// One conversation and the members of a group chat.

#include "platform/result.h"
#include "state/message.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

namespace tegu {

struct ChatMember {
    QUuid id;
    QString name; // "用户" stands for the user
    QString systemPrompt;
    double temperature = 0;
    std::optional<QUuid> selectedModelId;

    static Result<ChatMember, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
    bool operator==(const ChatMember&) const = default;
};

struct ChatSession {
    QUuid id;
    QString title;
    std::optional<QString> acpSessionId;
    QString systemPrompt;
    QList<Message> messages; // oldest first
    // Non-user messages added since the last user message; absent counts as 0.
    std::optional<qint64> toolDepth;
    std::optional<QUuid> selectedModelId;
    // The three id lists below are sets stored as arrays: reading drops repeated entries
    // (first one kept), writing keeps the list's order; callers add only missing ids.
    QStringList selectedToolIds;
    QList<QUuid> selectedMemoryLibraryIds;
    qint64 contextCount = 0;
    double memorySimilarityThreshold = 0;
    qint64 maxMemoryCount = 0;
    double temperature = 0;
    QDateTime createdAt;
    QStringList authorizedToolTypes; // tool ids that run here without asking
    bool isPinned = false;
    bool isGroupChat = false;
    QList<ChatMember> members;

    // Older stored sessions may lack authorizedToolTypes, isPinned, isGroupChat and
    // members: they read as empty, false, false and empty, and are always written.
    static Result<ChatSession, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
    bool operator==(const ChatSession&) const = default;
};

} // namespace tegu
