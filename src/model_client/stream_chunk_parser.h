#pragma once
// Byte-level parsing of a streamed chat-completion reply (server-sent event lines).
// Lines are split at line feeds on the raw bytes and decoded one complete line at a
// time, so a character split between two arrivals is never damaged, and only the newly
// arrived bytes are scanned for line ends (a long line costs linear time).

#include "model_client/api_response.h"
#include "model_client/reply_limits.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tegu {

class StreamLineSplitter {
public:
    // One line may hold this many bytes (its line feed not counted).
    static constexpr qsizetype kMaxLineBytes = kMaxMessageBytes;

    explicit StreamLineSplitter(qsizetype maxLineBytes = kMaxLineBytes) : m_maxLine(maxLineBytes) {}
    StreamLineSplitter(StreamLineSplitter&& other) noexcept { *this = std::move(other); }
    StreamLineSplitter& operator=(StreamLineSplitter&& other) noexcept
    {
        m_pending = std::move(other.m_pending);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_maxLine = other.m_maxLine;
        m_overflow = other.m_overflow;
        return *this;
    }

    // Calls onLine(QByteArrayView) for every complete line (without its line feed). The
    // view is valid only during the call. Answers false, and takes nothing more, once a
    // line has passed the limit.
    template <typename F>
    bool feed(QByteArrayView bytes, F&& onLine)
    {
        if (m_overflow)
            return false;
        const char* p = bytes.data();
        qsizetype left = bytes.size();
        while (left > 0) {
            const void* hit = std::memchr(p, '\n', size_t(left));
            const qsizetype len = hit ? static_cast<const char*>(hit) - p : left;
            if (m_size + len > m_maxLine) {
                m_overflow = true;
                release();
                return false;
            }
            if (!hit) {
                append(p, left);
                return true;
            }
            if (m_size == 0) {
                onLine(QByteArrayView(p, len));
            } else {
                append(p, len);
                onLine(QByteArrayView(m_pending.get(), m_size));
                m_size = 0; // keeps the buffer for the next line
            }
            p += len + 1;
            left -= len + 1;
        }
        return true;
    }

    // The last line when the stream ended without a final line feed.
    template <typename F>
    void finish(F&& onLine)
    {
        if (m_size == 0)
            return;
        onLine(QByteArrayView(m_pending.get(), m_size));
        release();
    }

    qsizetype pendingSize() const { return m_size; }
    // What the open line holds in memory: never more than the line limit.
    qsizetype pendingCapacity() const { return m_capacity; }
    bool overflowed() const { return m_overflow; }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };

    // The buffer doubles, but stops at the limit (checked before), so a line near the limit
    // never holds a buffer of twice its size; realloc moves a large one without a copy beside it.
    void append(const char* p, qsizetype n)
    {
        if (m_size + n > m_capacity) {
            const qsizetype capacity = std::min(std::max(m_size + n, 2 * m_capacity), m_maxLine);
            char* grown = static_cast<char*>(std::realloc(m_pending.get(), size_t(capacity)));
            if (!grown)
                qBadAlloc();
            (void)m_pending.release(); // realloc has freed or kept it
            m_pending.reset(grown);
            m_capacity = capacity;
        }
        if (n == 1)
            m_pending.get()[m_size] = *p; // byte-sized arrivals stay cheap
        else
            std::memcpy(m_pending.get() + m_size, p, size_t(n));
        m_size += n;
    }
    void release()
    {
        m_pending.reset();
        m_size = m_capacity = 0;
    }

    std::unique_ptr<char, Free> m_pending; // the open line, m_size bytes of m_capacity
    qsizetype m_size = 0;
    qsizetype m_capacity = 0;
    qsizetype m_maxLine = kMaxLineBytes;
    bool m_overflow = false;
};

// Merges tool-call deltas by their "index".
class ToolCallAssembler {
public:
    // The calls at indexes from kMaxToolCalls on are refused: kept without their arguments,
    // every one of them (the stream's own size bounds how many it can name).
    static constexpr qint64 kMaxToolCalls = APIResponse::kMaxToolCalls;

    // Merges one entry of a delta's "tool_calls". Returns false when it was skipped.
    bool merge(const QJsonObject& entry);
    // Masked where the logged ids and names echo them.
    void setSecrets(QStringList secrets) { m_secrets = std::move(secrets); }
    // The calls below kMaxToolCalls by index, those never named included.
    const QList<APIResponse::ToolCall>& calls() const { return m_calls; }
    // The calls that the answer delivers: those that never got a name are dropped.
    QList<APIResponse::ToolCall> finished() const;
    // The named calls past kMaxToolCalls, with an empty object for their arguments.
    QList<APIResponse::ToolCall> refused() const;

private:
    QList<APIResponse::ToolCall> m_calls;
    QMap<qint64, APIResponse::ToolCall> m_refused; // by index, from kMaxToolCalls on
    QStringList m_secrets;
    qint64 m_droppedDeltas = 0;
    qint64 m_refusedDeltas = 0;
};

class StreamChunkParser {
public:
    // Receives each piece for the caller's chunk callback.
    using PieceSink = std::function<void(const StreamPiece&)>;

    explicit StreamChunkParser(PieceSink sink = {}, qsizetype maxLineBytes = StreamLineSplitter::kMaxLineBytes);
    // The request's own secrets, masked where a logged line echoes them.
    void setSecrets(const QStringList& secrets)
    {
        m_secrets = secrets;
        m_toolCalls.setSecrets(secrets);
    }

    // Answers false, and takes nothing more, once a line has passed the limit.
    bool feed(QByteArrayView bytes);
    bool overflowed() const { return m_splitter.overflowed(); }
    // End of a normally finished transfer: an unterminated last line is processed
    // like any other line.
    void finish();
    // After finish(): the stream stopped inside an event, so the answer is cut. That is a
    // last line without its line feed that is not a whole data payload, or a last data line
    // whose JSON stops short.
    bool endedInsideEvent() const { return m_endedInsideEvent; }
    // The server said the answer ends: "[DONE]", a finish reason or an error event. A transfer
    // that ends without any of them was cut between events.
    bool sawAnswerEnd() const { return m_sawAnswerEnd; }

    const QString& fullContent() const { return m_fullContent; }
    const QString& fullReasoning() const { return m_fullReasoning; }
    std::optional<qint64> inputTokens() const { return m_inputTokens; }
    std::optional<qint64> outputTokens() const { return m_outputTokens; }
    const QStringList& imageUrls() const { return m_imageUrls; }
    const ToolCallAssembler& toolCalls() const { return m_toolCalls; }
    qint64 linesProcessed() const { return m_lines; }

    APIResponse makeResponse(double duration, int status) const;

private:
    enum class LineKind { Other, WholeData, BrokenData };
    LineKind processLine(QByteArrayView line);
    void processObject(const QJsonObject& obj);
    void processDelta(const QJsonObject& delta);
    void applyUsage(const QJsonObject& usage);
    // Adds the piece to the answer or the reasoning, and hands it on.
    void emitPiece(StreamPiece::Kind kind, const QString& text);

    QString forLog(const QString& text) const;

    PieceSink m_sink;
    QStringList m_secrets;
    StreamLineSplitter m_splitter;
    QString m_fullContent;
    QString m_fullReasoning;
    std::optional<qint64> m_inputTokens;
    std::optional<qint64> m_outputTokens;
    QStringList m_imageUrls;
    ToolCallAssembler m_toolCalls;
    qint64 m_lines = 0;
    bool m_lastDataBroken = false;
    bool m_endedInsideEvent = false;
    bool m_sawAnswerEnd = false;
};

// JSON integer test shared by the reply readers: a number without fraction.
std::optional<qint64> jsonInteger(const QJsonValue& v);

} // namespace tegu
