/*
 * Turns a byte stream into server-sent events. feed cuts the bytes into lines, processLine stores
 * their fields in a pending event, and a blank line makes dispatch append that event to the
 * caller's list. The unfinished line and the pending event stay in members between calls, so reads
 * must be fed in arrival order; finish ends the body and readies the parser for another stream.
 */
#include "protocols/sse_parser.h"

namespace tegu {

QList<SSEEvent> SSEParser::feed(QByteArrayView bytes)
{
    QList<SSEEvent> out;
    if (m_overflowed)
        return out;
    QByteArray joined; // only used while the start of the stream is examined
    if (!m_bomChecked) {
        joined = m_line + QByteArray(bytes.data(), bytes.size());
        m_line.clear();
        if (joined.size() < 3 && QByteArrayView("\xEF\xBB\xBF").startsWith(joined)) {
            m_line = joined; // could still become a byte-order mark
            return out;
        }
        m_bomChecked = true;
        if (joined.startsWith("\xEF\xBB\xBF"))
            joined.remove(0, 3);
        // bytes now views joined, which is declared outside this block so that the view stays
        // valid through the loop.
        bytes = joined;
    }
    qsizetype i = 0;
    const qsizetype n = bytes.size();
    while (i < n) {
        if (m_skipLF) {
            m_skipLF = false;
            if (bytes[i] == '\n') {
                ++i;
                continue;
            }
        }
        qsizetype j = i;
        while (j < n && bytes[j] != '\n' && bytes[j] != '\r')
            ++j;
        // Checked before the piece is copied, so a line that never ends cannot grow m_line past
        // the limit: with a limit of 10, 6 bytes held and 5 more make 11 and stop here. Events
        // already in out are still returned.
        if (m_line.size() + (j - i) > m_max) {
            overflow();
            return out;
        }
        if (j == n) {
            m_line.append(bytes.data() + i, n - i);
            break;
        }
        if (m_line.isEmpty()) {
            processLine(bytes.sliced(i, j - i), out);
        } else {
            m_line.append(bytes.data() + i, j - i);
            processLine(m_line, out);
            m_line.clear();
        }
        if (m_overflowed)
            return out;
        m_skipLF = bytes[j] == '\r';
        i = j + 1;
    }
    return out;
}

QList<SSEEvent> SSEParser::finish()
{
    QList<SSEEvent> out;
    if (m_overflowed) {
        reset();
        return out;
    }
    if (!m_bomChecked && !m_line.isEmpty()) {
        m_bomChecked = true;
        if (m_line.startsWith("\xEF\xBB\xBF"))
            m_line.remove(0, 3);
    }
    if (!m_line.isEmpty()) {
        processLine(m_line, out);
        m_line.clear();
    }
    dispatch(out);
    reset();
    return out;
}

void SSEParser::reset()
{
    m_line.clear();
    m_skipLF = false;
    m_bomChecked = false;
    m_event.clear();
    m_data.clear();
    m_id.clear();
    m_hasData = false;
    m_dataBytes = 0;
    m_overflowed = false;
}

void SSEParser::overflow()
{
    // reset clears m_overflowed, so the flag is set after it.
    reset();
    m_line.squeeze();
    m_data.squeeze();
    m_overflowed = true;
}

void SSEParser::processLine(QByteArrayView line, QList<SSEEvent>& out)
{
    if (line.isEmpty()) {
        dispatch(out);
        return;
    }
    if (line.front() == ':')
        return; // comment
    QByteArrayView field = line;
    QByteArrayView value;
    const qsizetype colon = line.indexOf(':');
    if (colon >= 0) {
        field = line.first(colon);
        value = line.sliced(colon + 1);
        // Only one space goes: a value that starts with two keeps the second.
        if (!value.isEmpty() && value.front() == ' ')
            value = value.sliced(1);
    }
    if (field == "data") {
        // One event's data is one message: it may not pass the limit either.
        m_dataBytes += value.size() + 1;
        // The count is in UTF-8 bytes plus one per line for the joining newline: two lines "ab"
        // make 3 + 3 = 6.
        if (m_dataBytes > m_max) {
            overflow();
            return;
        }
        if (m_hasData)
            m_data.append(QLatin1Char('\n'));
        m_data.append(QString::fromUtf8(value));
        m_hasData = true;
    } else if (field == "event") {
        m_event = QString::fromUtf8(value);
    } else if (field == "id") {
        if (!value.contains('\0'))
            m_id = QString::fromUtf8(value);
    }
    // "retry" and unknown fields are ignored.
}

void SSEParser::dispatch(QList<SSEEvent>& out)
{
    // The flag decides, not m_data: a bare "data" line gives an event with empty data, a block
    // without data lines gives none.
    if (m_hasData) {
        SSEEvent e;
        e.event = m_event.isEmpty() ? QStringLiteral("message") : m_event;
        e.data = m_data;
        e.id = m_id;
        out.append(std::move(e));
    }
    // m_id is not cleared here: later events carry the last id until a new one or a reset.
    m_event.clear();
    m_data.clear();
    m_hasData = false;
    m_dataBytes = 0;
}

} // namespace tegu
