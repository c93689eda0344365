#pragma once
// Where one JSON object or array ends, found from its structure as its bytes arrive: the
// brackets outside strings, and strings with their escapes. Each byte is looked at once,
// however the text is cut. Nothing else of the JSON is checked; its parser does that.

#include <QByteArrayView>

namespace tegu {

class JsonExtent {
public:
    // Scans the next bytes of the text, which starts at its opening bracket (blanks before
    // it are skipped). Returns the offset in `bytes` just past the bracket that closes the
    // value, or -1 while it is still open. Bytes after the close are not looked at.
    qsizetype feed(QByteArrayView bytes)
    {
        for (qsizetype i = 0; i < bytes.size() && !m_closed; ++i) {
            const char c = bytes[i];
            if (m_inString) {
                if (m_escaped)
                    m_escaped = false;
                else if (c == '\\')
                    m_escaped = true;
                else if (c == '"')
                    m_inString = false;
            } else if (c == '"') {
                m_inString = true;
            } else if (c == '{' || c == '[') {
                ++m_depth;
            } else if (c == '}' || c == ']') {
                // A close with nothing open is left to the parser to refuse.
                if (--m_depth <= 0) {
                    m_closed = true;
                    return i + 1;
                }
            }
        }
        return -1;
    }

    // The value's closing bracket has been seen.
    bool closed() const { return m_closed; }
    // Something opened and has not closed yet: the text stops inside the value.
    bool open() const { return !m_closed && (m_depth > 0 || m_inString); }

private:
    qsizetype m_depth = 0;
    bool m_inString = false;
    bool m_escaped = false;
    bool m_closed = false;
};

} // namespace tegu
