/*
 * Builds the Chinese prompt texts for group chat and turns model answers back into values the
 * service can act on. Both prompt builders join the same member names part with a transcript() of
 * the conversation; they differ in the transcript style and in the answer they ask for. A
 * self-judgement answer goes through normalizeReply(), an arbitration answer through
 * parseMemberNames() and then membersNamed(), which maps names back to members. No state is kept
 * between calls.
 */
#include "group_chat/group_chat_prompts.h"

#include "platform/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>

namespace tegu::group_chat {

namespace {

const QString kTag = QStringLiteral("[GroupChatService] ");

// An assistant message without a name falls back to the shared label even in the selfJudgement
// style.
QString speakerLabel(const Message& message, TranscriptStyle style)
{
    switch (message.role) {
    case Message::MessageRole::user:
        return QStringLiteral("用户");
    case Message::MessageRole::assistant:
        if (style == TranscriptStyle::selfJudgement && message.name)
            return *message.name;
        return QStringLiteral("AI成员");
    case Message::MessageRole::system:
        return QStringLiteral("系统");
    case Message::MessageRole::tool:
        return QStringLiteral("工具");
    }
    return QString();
}

// "甲、乙、丙这3": the member names part both prompts share.
QString memberNamesPart(const QList<ChatMember>& members)
{
    QStringList names;
    names.reserve(members.size());
    for (const ChatMember& m : members)
        names.append(m.name);
    // The count is the size of the list, so it includes the member standing for the user when the
    // list holds one.
    return names.join(QStringLiteral("、")) + QStringLiteral("这") + QString::number(members.size());
}

} // namespace

QString transcript(const QList<Message>& messages, TranscriptStyle style)
{
    QString out;
    for (const Message& message : messages) {
        // A notice in place of a reply (one the quit interrupted) or a reply still waiting says
        // nothing: no empty line stands for it.
        if (message.content.trimmed().isEmpty())
            continue;
        out += speakerLabel(message, style);
        out += QStringLiteral("说：\" ");
        out += message.content;
        out += QStringLiteral(" \"；");
    }
    // Each entry ends with a separator of one UTF-16 unit, so this takes off the last one: a
    // user's hi and Ann's yo give 用户说：" hi "；Ann说：" yo " in the selfJudgement style.
    if (!out.isEmpty())
        out.chop(1);
    return out;
}

QString autoReplyPrompt(const QList<Message>& messages, const ChatMember& member, const QList<ChatMember>& members)
{
    // The null asked for at the end is what normalizeReply() turns into none, so this wording and
    // that reader have to change together.
    return QStringLiteral("当前正在一个群聊对话中，包含") + memberNamesPart(members)
        + QStringLiteral("个成员，你的角色名称是") + member.name + QStringLiteral("，你的身份描述为：“")
        + member.systemPrompt + QStringLiteral("”，之前的对话内容为：")
        + transcript(messages, TranscriptStyle::selfJudgement)
        + QStringLiteral("，根据以上信息和你的身份角色，判断你是否需要回复，如果需要回复，则直接响应回复的内容"
                         "（回复的内容不能包含是否需要回复的判断，也不包含你的身份描述），否则响应 null。");
}

QString arbitrationPrompt(const QList<Message>& messages, const QList<ChatMember>& members)
{
    // The model is asked to copy these names back in its list, and membersNamed() compares them
    // exactly, so they must stand here unaltered.
    QString descriptions;
    for (const ChatMember& m : members)
        descriptions += m.name + QStringLiteral("：") + m.systemPrompt + QLatin1Char('\n');
    return QStringLiteral("当前正在一个群聊对话中，包含") + memberNamesPart(members)
        + QStringLiteral("个成员，每个成员的角色描述为：\n") + descriptions + QStringLiteral("\n之前的对话内容为：")
        + transcript(messages, TranscriptStyle::arbitration)
        + QStringLiteral("，请判断接下来回复需要让哪几个ai成员进行回答，返回成员姓名的 json 列表，"
                         "不需要返回原因和其他信息，例如 [\"xxx3\", \"xxx2\"]。");
}

std::optional<QString> normalizeReply(const QString& text)
{
    // Blank text comes back as an empty string, not as none, so the caller has to test for it.
    const QString trimmed = text.trimmed();
    if (trimmed.toLower() == QStringLiteral("null"))
        return std::nullopt;
    if (trimmed == QStringLiteral("\"null\""))
        return std::nullopt;
    return trimmed;
}

std::optional<QStringList> parseMemberNames(const QString& text)
{
    // Lone surrogates have no UTF-8 form.
    if (!text.isValidUtf16()) {
        logLine(kTag + QStringLiteral("Failed to convert response to data"));
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    QString failure;
    if (error.error != QJsonParseError::NoError)
        failure = error.errorString();
    else if (!doc.isArray())
        failure = QStringLiteral("the answer is not an array");
    QStringList names;
    if (failure.isEmpty()) {
        const QJsonArray array = doc.array();
        for (const QJsonValue& v : array) {
            if (!v.isString()) {
                failure = QStringLiteral("the array holds a value that is not a string");
                // Names gathered so far are dropped with the rest: ["a", 1] gives none, not a list
                // holding a.
                break;
            }
            names.append(v.toString());
        }
    }
    if (!failure.isEmpty()) {
        logLine(kTag + QStringLiteral("Failed to parse AI response: ") + failure);
        return std::nullopt;
    }
    // An empty array gives an empty list, which is not a failure: the model picked nobody.
    return names;
}

QList<ChatMember> membersNamed(const QList<ChatMember>& members, const QStringList& names)
{
    // Walking members rather than names drops repeats and unknown names: members A, B, C with
    // names C, X, A, C give A, C. Two members sharing a name are both returned.
    const QSet<QString> wanted(names.cbegin(), names.cend());
    QList<ChatMember> out;
    for (const ChatMember& m : members) {
        if (wanted.contains(m.name))
            out.append(m);
    }
    return out;
}

QString nameList(const QStringList& names)
{
    QStringList quoted;
    quoted.reserve(names.size());
    for (const QString& n : names)
        quoted.append(QLatin1Char('"') + n + QLatin1Char('"'));
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString nameList(const QList<ChatMember>& members)
{
    QStringList names;
    names.reserve(members.size());
    for (const ChatMember& m : members)
        names.append(m.name);
    return nameList(names);
}

} // namespace tegu::group_chat
