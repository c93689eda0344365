#pragma once
// The texts group chat sends to models and the readers of their answers. Pure functions:
// the wording is fixed, and the arbitration answer is read strictly (one JSON array of
// strings and nothing else), so an answer in a code fence ends the chain rather than being
// guessed at.

#include "state/chat_session.h"
#include "state/message.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tegu::group_chat {

// The member that stands for the human user in a session's member list.
inline const QString kUserMemberName = QStringLiteral("用户");

enum class TranscriptStyle {
    selfJudgement, // assistant lines carry the writer's name when there is one
    arbitration,   // every assistant line is "AI成员"
};

// The whole conversation as one running text: `label说：" content "` joined by "；".
QString transcript(const QList<Message>& messages, TranscriptStyle style);

// The prompt that asks one member to reply in its role or to answer null.
QString autoReplyPrompt(const QList<Message>& messages, const ChatMember& member, const QList<ChatMember>& members);

// The prompt that asks a model to name, as a JSON list, the members who reply next.
QString arbitrationPrompt(const QList<Message>& messages, const QList<ChatMember>& members);

// The trimmed reply, or none when it says null (any case, or "null" in lower case in quotes).
std::optional<QString> normalizeReply(const QString& text);

// The names of an answer that is exactly one JSON array of strings; none otherwise.
std::optional<QStringList> parseMemberNames(const QString& text);

// The members, in list order and each once, whose name is one of names (case-sensitive).
QList<ChatMember> membersNamed(const QList<ChatMember>& members, const QStringList& names);

// ["a", "b"]: the form the diagnostic lines list names in.
QString nameList(const QStringList& names);
QString nameList(const QList<ChatMember>& members);

} // namespace tegu::group_chat
