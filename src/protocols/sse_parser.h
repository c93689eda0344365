#pragma once
// Incremental parser of an event stream (text/event-stream). Bytes may arrive in any
// pieces: a line, a CR LF pair or a UTF-8 character split across reads is put together
// before it is read. Lines end in LF, CR LF or a lone CR.

#include "platform/peer_limits.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace tegu {

struct SSEEvent {
    QString event; // "message" when the event named none
    QString data;  // data lines joined with "\n"
    QString id;
    bool operator==(const SSEEvent&) const = default;
};

class SSEParser {
public:
    // maxMessageBytes bounds one line and one event's data.
    explicit SSEParser(qsizetype maxMessageBytes = kMaxPeerMessageBytes) : m_max(maxMessageBytes) {}

    // Complete events found in these bytes, in order.
    QList<SSEEvent> feed(QByteArrayView bytes);
    // End of a body: a last line without its line end and an event without its blank
    // line are taken as complete (plain bodies often end that way).
    QList<SSEEvent> finish();
    void reset();
    // Bytes held for a line whose end has not arrived yet.
    qsizetype pendingBytes() const { return m_line.size(); }
    // A data line has been read for an event whose blank line has not come, or one is arriving.
    bool insideEvent() const { return m_hasData || m_line.startsWith("data:"); }
    // A line or an event's data passed the limit: what was held is dropped and nothing more
    // is read until reset (the stream cannot be followed past that point).
    bool overflowed() const { return m_overflowed; }

private:
    void processLine(QByteArrayView line, QList<SSEEvent>& out);
    void dispatch(QList<SSEEvent>& out);
    void overflow();

    qsizetype m_max;
    bool m_overflowed = false;
    qsizetype m_dataBytes = 0;

    QByteArray m_line;
    bool m_skipLF = false; // a CR ended the last line: a following LF belongs to it
    bool m_bomChecked = false;
    QString m_event;
    QString m_data;
    QString m_id;
    bool m_hasData = false;
};

} // namespace tegu
