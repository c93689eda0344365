/*
 * Works out a token-window limit, trims a conversation to its latest turns and renders remembered
 * texts as a prompt section. The functions share no state and need no call order; only the memory
 * builder leans on another, passing each memory through the date substitution.
 */
#include "model_client/context_helpers.h"

#include <QLocale>
#include <algorithm>

namespace tegu {

qint64 effectiveContextLength(const AIModel* model, qint64 requestedLimit)
{
    // An absent model and a model without a length are treated alike: a positive request then
    // stands alone, otherwise the result is 0. With 8000 known and 32000 requested, 8000 wins.
    const std::optional<qint64> modelLength = model ? model->contextLength : std::nullopt;
    if (requestedLimit > 0)
        return modelLength ? std::min(*modelLength, requestedLimit) : requestedLimit;
    return modelLength.value_or(0);
}

QList<Message> recentMessages(const QList<Message>& messages, int n)
{
    // Stays 0 when fewer than n user messages exist, so the whole list is returned.
    qsizetype start = 0;
    int users = 0;
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        if (messages.at(i).role == Message::MessageRole::user) {
            ++users;
            // Roles user, assistant, user, assistant, user with n = 2 give start = 2. An n of 0 or
            // less acts like 1.
            if (users >= n) {
                start = i;
                break;
            }
        }
    }
    return messages.mid(start);
}

QString replaceDatePlaceholders(const QString& text, const QDateTime& now)
{
    const QDateTime instant = now.isValid() ? now.toLocalTime() : QDateTime::currentDateTime();
    // Fixed digits whatever the user's locale.
    const QLocale c = QLocale::c();
    QString out = text;
    // The closing brace is part of the match, so this leaves {datetime} intact for the next
    // replacement.
    out.replace(QStringLiteral("{date}"), c.toString(instant, QStringLiteral("yyyy-MM-dd")));
    out.replace(QStringLiteral("{datetime}"), c.toString(instant, QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    return out;
}

MemoryContext buildMemoryContext(const QList<MemoryHit>& hits, const QDateTime& now)
{
    MemoryContext ctx;
    if (hits.isEmpty())
        return ctx;
    // Fixed once so that every memory gets the same time.
    const QDateTime instant = now.isValid() ? now : QDateTime::currentDateTime();
    QList<Message::UsedMemory> used;
    QStringList lines{QStringLiteral("# 相关记忆"), QString(),
                      QStringLiteral("以下是可能与当前对话相关的记忆内容，请参考这些信息来更好地理解上下文："), QString()};
    int number = 1;
    for (const auto& [memory, similarity] : hits) {
        // Keeps the raw content; only the prompt text has its placeholders filled in.
        used.append(Message::UsedMemory{memory.content, similarity});
        lines.append(QStringLiteral("%1. ").arg(number++) + replaceDatePlaceholders(memory.content, instant));
        lines.append(QString());
    }
    lines.append(QStringLiteral("---"));
    lines.append(QString());
    ctx.text = lines.join(QLatin1Char('\n'));
    ctx.usedMemories = used;
    return ctx;
}

} // namespace tegu
