#pragma once
// What goes to the model besides the newest words: the token limit, the last user
// rounds and the block of remembered texts.

#include "state/memory_records.h"
#include "state/message.h"
#include "state/model_records.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>
#include <utility>

namespace tegu {

using MemoryHit = std::pair<Memory, double>; // a memory and its cosine similarity

// 0 means no limit. A requested limit of 0 or less asks for none.
qint64 effectiveContextLength(const AIModel* model, qint64 requestedLimit);

// The last n user turns, each with everything after it; n <= 0 acts like 1.
QList<Message> recentMessages(const QList<Message>& messages, int n);

// "{date}" becomes yyyy-MM-dd and "{datetime}" yyyy-MM-dd HH:mm:ss, in local time,
// both from one reading of the clock (now, when not given).
QString replaceDatePlaceholders(const QString& text, const QDateTime& now = QDateTime());

struct MemoryContext {
    QString text;
    std::optional<QList<Message::UsedMemory>> usedMemories;
};
MemoryContext buildMemoryContext(const QList<MemoryHit>& hits, const QDateTime& now = QDateTime());

} // namespace tegu
