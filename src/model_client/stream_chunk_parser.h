#pragma once
// Byte-level parsing of a streamed chat-completion reply (server-sent event lines).
// Lines are split at line feeds on the raw bytes and decoded one complete line at a
// time, so a character split between two arrivals is never damaged, and only the newly
// arrived bytes are scanned for line ends (a long line costs linear time).

#include "model_client/api_response.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstring>
#include <string>
#include <functional>
#include <optional>

namespace tegu {

class StreamLineSplitter {
public:
    // Calls onLine(QByteArrayView) for every complete line (without its line feed). The
    // view is valid only during the call.
    template <typename F>
    void feed(QByteArrayView bytes, F&& onLine)
    {
        const char* p = bytes.data();
        qsizetype left = bytes.size();
        while (left > 0) {
            const void* hit = std::memchr(p, '\n', size_t(left));
            if (!hit) {
                if (left == 1)
                    m_pending.push_back(*p); // byte-sized arrivals stay cheap
                else
                    m_pending.append(p, size_t(left));
                return;
            }
            const qsizetype len = static_cast<const char*>(hit) - p;
            if (m_pending.empty()) {
                onLine(QByteArrayView(p, len));
            } else {
                m_pending.append(p, size_t(len));
                onLine(QByteArrayView(m_pending.data(), qsizetype(m_pending.size())));
                m_pending.clear(); // keeps its capacity for the next line
            }
            p += len + 1;
            left -= len + 1;
        }
    }

    // The last line when the stream ended without a final line feed.
    template <typename F>
    void finish(F&& onLine)
    {
        if (m_pending.empty())
            return;
        onLine(QByteArrayView(m_pending.data(), qsizetype(m_pending.size())));
        m_pending = std::string();
    }

    qsizetype pendingSize() const { return qsizetype(m_pending.size()); }

private:
    std::string m_pending; // grows geometrically; cheaper per byte than QByteArray
};

// Merges tool-call deltas by their "index".
class ToolCallAssembler {
public:
    // Indexes further than this past the last known call are treated as garbage.
    static constexpr qint64 kMaxIndexJump = 64;

    // Merges one entry of a delta's "tool_calls". Returns false when it was skipped.
    bool merge(const QJsonObject& entry);
    const QList<APIResponse::ToolCall>& calls() const { return m_calls; }
    // The calls that the answer delivers: those that never got a name are dropped.
    QList<APIResponse::ToolCall> finished() const;

private:
    QList<APIResponse::ToolCall> m_calls;
};

class StreamChunkParser {
public:
    // Receives each piece for the caller's chunk callback, prefix included.
    using PieceSink = std::function<void(const QString&)>;

    explicit StreamChunkParser(PieceSink sink = {});

    // The 11-character marker in front of every reasoning piece.
    static const QString& reasoningMarker();
    // Text in front of the message of an API error met inside the stream.
    static const QString& errorNoticePrefix();

    void feed(QByteArrayView bytes);
    // End of a normally finished transfer: an unterminated last line is processed
    // like any other line.
    void finish();

    const QString& fullContent() const { return m_fullContent; }
    const QString& fullReasoning() const { return m_fullReasoning; }
    std::optional<qint64> inputTokens() const { return m_inputTokens; }
    std::optional<qint64> outputTokens() const { return m_outputTokens; }
    const QStringList& imageUrls() const { return m_imageUrls; }
    const ToolCallAssembler& toolCalls() const { return m_toolCalls; }
    qint64 linesProcessed() const { return m_lines; }

    APIResponse makeResponse(double duration, int status) const;

private:
    void processLine(QByteArrayView line);
    void processObject(const QJsonObject& obj);
    void processDelta(const QJsonObject& delta);
    void applyUsage(const QJsonObject& usage);
    void emitPiece(const QString& piece);

    PieceSink m_sink;
    StreamLineSplitter m_splitter;
    QString m_fullContent;
    QString m_fullReasoning;
    std::optional<qint64> m_inputTokens;
    std::optional<qint64> m_outputTokens;
    QStringList m_imageUrls;
    ToolCallAssembler m_toolCalls;
    qint64 m_lines = 0;
};

// JSON integer test shared by the reply readers: a number without fraction.
std::optional<qint64> jsonInteger(const QJsonValue& v);

} // namespace tegu
