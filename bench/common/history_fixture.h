/*
 * Generates chat sessions whose texts and times follow from their indexes, though message ids are
 * random. The two make functions work alone in memory; the first call of history() uses them to
 * fill a store through AppState, and later calls share that result.
 */
#pragma once
// The large history the benchmarks save, load and start up with: 1,000 sessions of 100
// messages, one session in ten carrying an inline image of 200 KB, in a store on disk.

#include "common/records.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QUuid>

namespace tegu::bench {

constexpr int kSessions = 1000;
constexpr int kMessages = 100;
constexpr int kImageBytes = 200 * 1024;

using test::at;

// Even indexes are the user's, odd ones the assistant's. Messages lie 1 s apart and sessions 100
// s, so 100 messages (99 s) end before the next session's first.
inline Message makeMessage(int session, int index)
{
    const bool fromUser = index % 2 == 0;
    Message m(QUuid::createUuid(), fromUser ? Message::MessageRole::user : Message::MessageRole::assistant,
              QStringLiteral("第 %1 条消息：").arg(index) + QString(240, QLatin1Char('x')), std::nullopt,
              at(1700000000000 + qint64(session) * 100000 + index * 1000));
    if (!fromUser) {
        m.inputTokens = 1200;
        m.outputTokens = 300;
        m.duration = 2.5;
        m.firstResponseTime = at(1700000000500 + qint64(session) * 100000 + index * 1000);
        m.parsedMarkdownJSON = QStringLiteral(R"([{"type":"paragraph","inlines":[{"type":"text","text":"x"}]}])");
    } else if (index == 0 && session % 10 == 0) {
        // Base64 turns 3 bytes into 4 characters: 153,600 raw bytes become 204,800, so kImageBytes
        // is the encoded length.
        m.images = QStringList{QStringLiteral("data:image/png;base64,")
                               + QString::fromLatin1(QByteArray(kImageBytes * 3 / 4, '\x5a').toBase64())};
    }
    return m;
}

inline ChatSession makeSession(int index)
{
    ChatSession s = test::session(QStringLiteral("会话 %1").arg(index));
    s.createdAt = at(test::kCreatedAtMs + qint64(index) * 100000);
    s.toolDepth = 0;
    s.selectedToolIds = {QStringLiteral("web-search"), QStringLiteral("web-content"),
                         QStringLiteral("system-notification")};
    s.messages.reserve(kMessages + 1000);
    for (int i = 0; i < kMessages; ++i)
        s.messages.append(makeMessage(index, i));
    return s;
}

// One history on disk, shared by the benchmarks.
struct History {
    QTemporaryDir dir;
    // Initialised from dir, which must stay declared above it.
    QString path = dir.filePath(QStringLiteral("defaults.sqlite3"));
    qint64 storedBytes = 0;

    History()
    {
        // Store and state live only within this constructor; users of the history open path
        // themselves.
        UserDefaults store(path);
        AppState state(store);
        QList<ChatSession> sessions;
        sessions.reserve(kSessions);
        for (int i = 0; i < kSessions; ++i)
            sessions.append(makeSession(i));
        state.setChatSessions(std::move(sessions));
        state.setCurrentSessionId(state.chatSessionAt(0).id);
        state.saveData();
        storedBytes = store.data(QStringLiteral("chatSessions"))->size();
    }
};

inline History& history()
{
    // The temporary folder lasts until the program exits, so a benchmark that writes to path
    // changes what later ones load.
    static History h;
    return h;
}

} // namespace tegu::bench
