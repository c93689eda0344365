/*
 * Builds, compares and names Markdown elements, and turns a document into JSON and back. One
 * element struct serves all kinds, so the kind decides which fields carry meaning, and the
 * factories, id(), sameContent(), the writer and the reader must agree on that mapping. Encoding
 * walks the document through Writer into one byte array and gives up on text that has no UTF-8
 * form. Decoding moves one JsonIn cursor over the bytes: elements and runs are read by peeking at
 * their type, rewinding, then taking the members in whatever order they come. Errors travel as
 * DecodeError up to decode().
 */
#include "markdown/markdown_element.h"

#include <QHash>
#include <QHashFunctions>
#include <QStringDecoder>

#include <charconv>
#include <cmath>
#include <cstring>

namespace tegu {

// --- construction ----------------------------------------------------------------------

MarkdownElement MarkdownElement::header(qint64 level, QString text)
{
    MarkdownElement e;
    e.kind = Kind::Header;
    e.number = level;
    e.text = std::move(text);
    return e;
}

MarkdownElement MarkdownElement::paragraphLine(MarkdownLine line)
{
    MarkdownElement e;
    e.kind = Kind::Line;
    e.line = std::move(line);
    return e;
}

MarkdownElement MarkdownElement::unorderedList(QList<MarkdownLine> items)
{
    MarkdownElement e;
    e.kind = Kind::UnorderedList;
    e.items = std::move(items);
    return e;
}

MarkdownElement MarkdownElement::orderedList(QList<MarkdownLine> items)
{
    MarkdownElement e;
    e.kind = Kind::OrderedList;
    e.items = std::move(items);
    return e;
}

MarkdownElement MarkdownElement::codeBlock(QString language, QString code)
{
    MarkdownElement e;
    e.kind = Kind::CodeBlock;
    // The language travels in text, the field that holds a header's title, while code keeps the
    // body apart.
    e.text = std::move(language);
    e.code = std::move(code);
    return e;
}

MarkdownElement MarkdownElement::lineBreak(qint64 index)
{
    MarkdownElement e;
    e.kind = Kind::LineBreak;
    e.number = index;
    return e;
}

MarkdownElement MarkdownElement::blockQuote(MarkdownLine line)
{
    MarkdownElement e;
    e.kind = Kind::BlockQuote;
    e.line = std::move(line);
    return e;
}

MarkdownElement MarkdownElement::table(QList<MarkdownLine> headers, QList<QList<MarkdownLine>> rows)
{
    MarkdownElement e;
    e.kind = Kind::Table;
    // Headers reuse items, the field of list entries; rows holds the body alone, so the header row
    // is not counted in rows.size().
    e.items = std::move(headers);
    e.rows = std::move(rows);
    return e;
}

MarkdownElement MarkdownElement::horizontalRule()
{
    MarkdownElement e;
    e.kind = Kind::HorizontalRule;
    return e;
}

// --- identity ----------------------------------------------------------------------------

namespace {

// Feeds values in order into one seeded hash (the seed changes from run to run).
class Hasher {
public:
    // The seed is both the start state and the seed of each value. Equal content gives equal text
    // while the global seed is unchanged, but a stored id means nothing in the next run.
    Hasher() : m_seed(size_t(QHashSeed::globalSeed())), m_state(m_seed) {}
    void add(qint64 v) { m_state = QtPrivate::QHashCombine()(m_state, qHash(v, m_seed)); }
    void add(const QString& s) { m_state = QtPrivate::QHashCombine()(m_state, qHash(s, m_seed)); }
    void add(const MarkdownInline& run)
    {
        // The kind goes in first, so bold "a" and plain "a" feed different values.
        add(qint64(run.kind));
        add(run.text);
        if (run.kind == MarkdownInline::Kind::Link || run.kind == MarkdownInline::Kind::Image)
            add(run.url);
    }
    void add(const MarkdownLine& line)
    {
        // The count marks where a line ends: without it, the lines "a, b" and "c" would feed the
        // same values as "a" and "b, c".
        add(qint64(line.items.size()));
        for (const auto& run : line.items)
            add(run);
    }
    void add(const QList<MarkdownLine>& lines)
    {
        add(qint64(lines.size()));
        for (const auto& line : lines)
            add(line);
    }
    QString text() const { return QString::number(qint64(m_state)); }

private:
    size_t m_seed;
    size_t m_state;
};

template <typename T>
QString hashText(const T& v)
{
    Hasher h;
    h.add(v);
    return h.text();
}

} // namespace

// Builds a kind prefix plus what tells elements of that kind apart. Headers, lines, lists, quotes
// and code hash their content, so an edit changes the id barring a collision. The result is not
// unique within a document: two equal paragraphs share one, and so do all horizontal rules.
QString MarkdownElement::id() const
{
    switch (kind) {
    case Kind::Header:
        return QStringLiteral("header_") + QString::number(number) + QLatin1Char('_') + hashText(text);
    case Kind::Line:
        return QStringLiteral("line_") + hashText(line);
    case Kind::UnorderedList:
        return QStringLiteral("ul_") + hashText(items);
    case Kind::OrderedList:
        return QStringLiteral("ol_") + hashText(items);
    case Kind::CodeBlock:
        return QStringLiteral("code_") + text + QLatin1Char('_') + hashText(code);
    case Kind::LineBreak:
        return QStringLiteral("br_") + QString::number(number);
    case Kind::BlockQuote:
        return QStringLiteral("quote_") + hashText(line);
    case Kind::Table:
        // Just the shape goes in: three rows under two headers give table_r3_c2 whatever the cells
        // say, so the id survives cell edits and sameContent() is needed to notice them.
        return QStringLiteral("table_r") + QString::number(rows.size()) + QStringLiteral("_c") + QString::number(items.size());
    case Kind::HorizontalRule:
        return QStringLiteral("hr");
    }
    return {};
}

// Compares just the fields that belong to the kind, so leftovers in unrelated fields cannot make
// two elements differ. Unlike id(), it looks at the table cells and does not depend on hashes.
bool MarkdownElement::sameContent(const MarkdownElement& o) const
{
    if (kind != o.kind)
        return false;
    switch (kind) {
    case Kind::Header:
        return number == o.number && text == o.text;
    case Kind::Line:
    case Kind::BlockQuote:
        return line == o.line;
    case Kind::UnorderedList:
    case Kind::OrderedList:
        return items == o.items;
    case Kind::CodeBlock:
        return text == o.text && code == o.code;
    case Kind::LineBreak:
        return number == o.number;
    case Kind::Table:
        return items == o.items && rows == o.rows;
    case Kind::HorizontalRule:
        return true;
    }
    return false;
}

bool sameDocument(const MarkdownDocument& a, const MarkdownDocument& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (!a[i].sameContent(b[i]))
            return false;
    return true;
}

// --- JSON writing ------------------------------------------------------------------------

namespace markdown_json {
namespace {

class Writer {
public:
    explicit Writer(qsizetype reserve) { m_out.reserve(reserve); }

    // Once false it stays false. string() then stops in the middle of its output, so the buffer is
    // no longer valid JSON and has to be dropped.
    bool ok() const { return m_ok; }
    QByteArray take() { return std::move(m_out); }

    void raw(const char* s, qsizetype n) { m_out.append(s, n); }
    template <size_t N>
    void lit(const char (&s)[N]) { m_out.append(s, qsizetype(N - 1)); }
    void ch(char c) { m_out.append(c); }

    // Writes a quoted JSON string, converting UTF-16 to UTF-8 by hand. Each round copies a run of
    // characters that need no escaping, then handles the character that ended the run. Non-ASCII
    // text goes out as UTF-8 bytes, not as escapes.
    void string(const QString& s)
    {
        m_out.append('"');
        const char16_t* p = reinterpret_cast<const char16_t*>(s.constData());
        const char16_t* end = p + s.size();
        while (p < end) {
            // Plain ASCII runs go in one append.
            const char16_t* runStart = p;
            while (p < end && *p < 0x80 && *p >= 0x20 && *p != u'"' && *p != u'\\')
                ++p;
            if (p > runStart) {
                const qsizetype n = p - runStart;
                const qsizetype at = m_out.size();
                // Growing first and filling through the raw pointer avoids one append per
                // character; the narrowing cast loses nothing because the run holds units below
                // 0x80.
                m_out.resize(at + n);
                char* dst = m_out.data() + at;
                for (qsizetype i = 0; i < n; ++i)
                    dst[i] = char(runStart[i]);
            }
            if (p >= end)
                break;
            const char16_t c = *p++;
            if (c < 0x80) {
                switch (c) {
                case u'"': lit("\\\""); break;
                case u'\\': lit("\\\\"); break;
                case u'\n': lit("\\n"); break;
                case u'\r': lit("\\r"); break;
                case u'\t': lit("\\t"); break;
                case u'\b': lit("\\b"); break;
                case u'\f': lit("\\f"); break;
                default: {
                    static const char hex[] = "0123456789abcdef";
                    const char buf[6] = {'\\', 'u', '0', '0', hex[(c >> 4) & 0xF], hex[c & 0xF]};
                    raw(buf, 6);
                }
                }
            } else if (c < 0x800) {
                const char buf[2] = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
                raw(buf, 2);
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                if (c >= 0xDC00 || p >= end || *p < 0xDC00 || *p > 0xDFFF) {
                    m_ok = false; // a lone surrogate has no UTF-8 form
                    return;
                }
                // Each half gives ten bits above 0x10000: D83D DE00 is 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600, written as F0 9F 98 80. The second unit is consumed here.
                const char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
                const char buf[4] = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)),
                                     char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
                raw(buf, 4);
            } else {
                const char buf[3] = {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
                raw(buf, 3);
            }
        }
        m_out.append('"');
    }

    void integer(qint64 v) { m_out.append(QByteArray::number(v)); }

    // An image stores its text under "alt" rather than "text"; readRun() asks for the same names,
    // so a change here has to be made there as well.
    void run(const MarkdownInline& r)
    {
        switch (r.kind) {
        case MarkdownInline::Kind::Text: lit("{\"type\":\"text\",\"text\":"); break;
        case MarkdownInline::Kind::Bold: lit("{\"type\":\"bold\",\"text\":"); break;
        case MarkdownInline::Kind::Code: lit("{\"type\":\"code\",\"text\":"); break;
        case MarkdownInline::Kind::Link: lit("{\"type\":\"link\",\"text\":"); break;
        case MarkdownInline::Kind::Image: lit("{\"type\":\"image\",\"alt\":"); break;
        }
        string(r.text);
        if (r.kind == MarkdownInline::Kind::Link || r.kind == MarkdownInline::Kind::Image) {
            lit(",\"url\":");
            string(r.url);
        }
        ch('}');
    }

    void runs(const QList<MarkdownInline>& list)
    {
        ch('[');
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (i)
                ch(',');
            run(list[i]);
        }
        ch(']');
    }

    void lineObject(const MarkdownLine& line)
    {
        lit("{\"type\":\"line\",\"items\":");
        runs(line.items);
        ch('}');
    }

    void lineObjects(const QList<MarkdownLine>& lines)
    {
        ch('[');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i)
                ch(',');
            lineObject(lines[i]);
        }
        ch(']');
    }

    // Each case leaves its object open and the shared line at the end closes it. The type comes
    // first in all of them, which lets typeOf() stop at the first key when reading.
    void element(const MarkdownElement& e)
    {
        using K = MarkdownElement::Kind;
        switch (e.kind) {
        case K::Header:
            lit("{\"type\":\"header\",\"level\":");
            integer(e.number);
            lit(",\"text\":");
            string(e.text);
            break;
        case K::Line:
            lit("{\"type\":\"line\",\"items\":");
            runs(e.line.items);
            break;
        case K::UnorderedList:
            lit("{\"type\":\"unorderedList\",\"items\":");
            lineObjects(e.items);
            break;
        case K::OrderedList:
            lit("{\"type\":\"orderedList\",\"items\":");
            lineObjects(e.items);
            break;
        case K::CodeBlock:
            lit("{\"type\":\"codeBlock\",\"language\":");
            string(e.text);
            lit(",\"code\":");
            string(e.code);
            break;
        case K::LineBreak:
            lit("{\"type\":\"lineBreak\",\"index\":");
            integer(e.number);
            break;
        case K::BlockQuote:
            lit("{\"type\":\"blockQuote\",\"items\":");
            runs(e.line.items);
            break;
        case K::Table:
            lit("{\"type\":\"table\",\"items\":");
            // Header cells are full line objects with all their runs; body cells are bare runs, so
            // the two halves of a table have different JSON shapes.
            lineObjects(e.items);
            lit(",\"content\":[");
            for (qsizetype r = 0; r < e.rows.size(); ++r) {
                if (r)
                    ch(',');
                ch('[');
                const auto& cells = e.rows[r];
                for (qsizetype c = 0; c < cells.size(); ++c) {
                    if (c)
                        ch(',');
                    // Rows keep one run per cell; an empty cell becomes an empty text run.
                    if (cells[c].items.isEmpty())
                        lit("{\"type\":\"text\",\"text\":\"\"}");
                    else
                        run(cells[c].items.first());
                }
                ch(']');
            }
            ch(']');
            break;
        case K::HorizontalRule:
            lit("{\"type\":\"horizontalRule\"");
            break;
        }
        ch('}');
    }

private:
    QByteArray m_out;
    bool m_ok = true;
};

} // namespace

// Returns nothing when a written string holds a lone surrogate; the check after each element stops
// early and the half-written buffer is thrown away. An empty document gives [].
std::optional<QByteArray> encode(const MarkdownDocument& doc)
{
    Writer w(qsizetype(doc.size()) * 64 + 2);
    w.ch('[');
    for (qsizetype i = 0; i < doc.size(); ++i) {
        if (i)
            w.ch(',');
        w.element(doc[i]);
        if (!w.ok())
            return std::nullopt;
    }
    w.ch(']');
    return w.take();
}

// --- JSON reading ------------------------------------------------------------------------
// One pass straight into the document, without an intermediate JSON tree: decoding a
// cached answer must stay cheaper than parsing its Markdown again.

namespace {

// Thrown through the readers so that none of them has to check and pass on a failure; decode()
// catches it and hands the text to its caller.
struct DecodeError {
    QString text;
};

const char* const kUnknownType = "Unknown type";
// Bounds the recursion of skipValue(), where the input decides the nesting. The typed readers go
// down a fixed number of levels.
constexpr int kMaxDepth = 256;

// A cursor over the bytes from m_p to m_end, which the caller must keep alive because the input is
// not copied. The public token methods skip leading whitespace themselves and leave the cursor
// right behind what they read.
class JsonIn {
public:
    JsonIn(const char* begin, const char* end) : m_p(begin), m_end(end) {}

    [[noreturn]] static void fail(const char* what) { throw DecodeError{QString::fromLatin1(what)}; }

    void ws()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }
    bool consume(char c)
    {
        ws();
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }
    void expect(char c, const char* what)
    {
        if (!consume(c))
            fail(what);
    }
    bool atEnd()
    {
        ws();
        return m_p >= m_end;
    }
    bool nextIsNull()
    {
        ws();
        if (m_end - m_p >= 4 && std::memcmp(m_p, "null", 4) == 0) {
            m_p += 4;
            return true;
        }
        return false;
    }
    const char* pos() const { return m_p; }
    void rewind(const char* p) { m_p = p; }

    // A string value; `out` null skips it (still checked).
    void string(QString* out)
    {
        ws();
        if (m_p >= m_end || *m_p != '"')
            fail("expected a string");
        ++m_p;
        // chunk marks the first byte not yet converted. Bytes between escapes are decoded in one
        // piece, so a string without escapes costs a single conversion.
        const char* chunk = m_p;
        if (out)
            out->clear();
        while (true) {
            if (m_p >= m_end)
                fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                if (out) {
                    if (out->isEmpty())
                        *out = text(chunk, m_p);
                    else
                        out->append(text(chunk, m_p));
                }
                ++m_p;
                return;
            }
            if (c < 0x20)
                fail("control character in a string");
            if (c == '\\') {
                // Flush what stood before the backslash, let escape() add its unit, then start a
                // new piece: a\nb goes through as a, line feed, b.
                if (out && m_p > chunk)
                    out->append(text(chunk, m_p));
                ++m_p;
                escape(out);
                chunk = m_p;
                continue;
            }
            if (c < 0x80) {
                ++m_p;
                continue;
            }
            utf8Sequence();
        }
    }

    // A key without escapes is compared in place; one with escapes is decoded first.
    QByteArrayView key()
    {
        ws();
        const char* start = m_p + 1;
        string(nullptr);
        const QByteArrayView raw(start, m_p - 1 - start);
        m_keyBuffered = raw.contains('\\');
        if (!m_keyBuffered)
            return raw;
        m_p = start - 1;
        QString decoded;
        string(&decoded);
        m_keyBuffer = decoded.toUtf8();
        return m_keyBuffer;
    }

    qint64 integer()
    {
        ws();
        const char* start = m_p;
        bool fractional = false;
        number(&fractional);
        // Plain integers are parsed exactly over the whole qint64 range. Fractions, exponents and
        // overflows go on to the double path, where 3.0 gives 3 and 1e3 gives 1000, while 2.5 and
        // 99999999999999999999 are refused.
        if (!fractional) {
            qint64 v = 0;
            const auto r = std::from_chars(start, m_p, v);
            if (r.ec == std::errc() && r.ptr == m_p)
                return v;
        }
        double d = 0;
        const auto r = std::from_chars(start, m_p, d);
        // The bounds sit just inside 2^63, about 9.223e18, since casting a double outside the
        // integer range is undefined.
        if (r.ec != std::errc() || !std::isfinite(d) || d != std::floor(d) || d < -9.2e18 || d > 9.2e18)
            fail("expected an integer");
        return qint64(d);
    }

    // Steps over one value of any type but still checks its syntax, so broken JSON under an
    // unknown key fails the whole decode. depth counts the containers entered since the skip
    // began: a value may sit inside 256 of them, not 257.
    void skipValue(int depth = 0)
    {
        if (depth > kMaxDepth)
            fail("nested too deeply");
        ws();
        if (m_p >= m_end)
            fail("expected a value");
        switch (*m_p) {
        case '"':
            string(nullptr);
            return;
        case '{':
            ++m_p;
            if (consume('}'))
                return;
            do {
                key();
                expect(':', "expected ':'");
                skipValue(depth + 1);
            } while (consume(','));
            expect('}', "expected '}'");
            return;
        case '[':
            ++m_p;
            if (consume(']'))
                return;
            do
                skipValue(depth + 1);
            while (consume(','));
            expect(']', "expected ']'");
            return;
        case 't':
            literal("true");
            return;
        case 'f':
            literal("false");
            return;
        case 'n':
            literal("null");
            return;
        default: {
            bool fractional = false;
            number(&fractional);
        }
        }
    }

private:
    // Checked UTF-8 to text. A byte order mark is a character of the text like any other
    // (QString::fromUtf8 would drop one at the start of a piece).
    QString text(const char* begin, const char* end)
    {
        return m_utf8.decode(QByteArrayView(begin, end - begin));
    }

    void literal(const char* word)
    {
        const size_t n = std::strlen(word);
        if (size_t(m_end - m_p) < n || std::memcmp(m_p, word, n) != 0)
            fail("invalid literal");
        m_p += n;
    }

    // Follows the JSON number grammar and just moves the cursor; integer() converts the bytes
    // afterwards. fractional is set for a decimal point or an exponent and otherwise left
    // untouched, so the caller presets it to false.
    void number(bool* fractional)
    {
        const auto digits = [this] {
            const char* s = m_p;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
            return m_p > s;
        };
        if (m_p < m_end && *m_p == '-')
            ++m_p;
        // A leading zero stands alone: for 012 the cursor stops behind the 0, and the caller's
        // next comma or bracket check fails on the 1.
        if (m_p < m_end && *m_p == '0')
            ++m_p;
        else if (!digits())
            fail("invalid number");
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            *fractional = true;
            if (!digits())
                fail("invalid number");
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            *fractional = true;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (!digits())
                fail("invalid number");
        }
    }

    // Reads exactly four digits, shifting in four bits each: 00e9 gives 0, 0, 0xE, 0xE9. The
    // length check up front lets the loop read without testing for the end.
    int hex4()
    {
        if (m_end - m_p < 4)
            fail("invalid escape");
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *m_p++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                fail("invalid escape");
        }
        return v;
    }

    void escape(QString* out)
    {
        if (m_p >= m_end)
            fail("invalid escape");
        char16_t c = 0;
        switch (*m_p++) {
        case '"': c = u'"'; break;
        case '\\': c = u'\\'; break;
        case '/': c = u'/'; break;
        case 'b': c = u'\b'; break;
        case 'f': c = u'\f'; break;
        case 'n': c = u'\n'; break;
        case 'r': c = u'\r'; break;
        case 't': c = u'\t'; break;
        case 'u': c = char16_t(hex4()); break;
        default: fail("invalid escape");
        }
        if (out)
            out->append(QChar(c));
    }

    // Checks one multi-byte UTF-8 sequence (no overlong forms, surrogates or values past U+10FFFF).
    void utf8Sequence()
    {
        const auto* s = reinterpret_cast<const unsigned char*>(m_p);
        const auto* e = reinterpret_cast<const unsigned char*>(m_end);
        const unsigned char c = s[0];
        int n = 0;
        char32_t cp = 0, min = 0;
        // C0 and C1 could begin nothing but overlong forms, and F5 and above would pass U+10FFFF,
        // so the ranges leave them out. min is the smallest code point that needs this length.
        if (c >= 0xC2 && c <= 0xDF)
            n = 1, cp = c & 0x1F, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 2, cp = c & 0x0F, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3, cp = c & 0x07, min = 0x10000;
        else
            fail("invalid UTF-8");
        if (e - s <= n)
            fail("invalid UTF-8");
        for (int i = 1; i <= n; ++i) {
            if ((s[i] & 0xC0) != 0x80)
                fail("invalid UTF-8");
            cp = (cp << 6) | (s[i] & 0x3F);
        }
        // The lead byte alone lets some bad forms through: E0 80 80 falls below min, ED A0 80
        // gives the surrogate 0xD800 and F4 90 80 80 gives 0x110000.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            fail("invalid UTF-8");
        m_p += n + 1;
    }

public:
    // The last key lives in a buffer that the next key overwrites.
    bool keyBuffered() const { return m_keyBuffered; }

private:
    const char* m_p;
    const char* m_end;
    QStringDecoder m_utf8{QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom};
    QByteArray m_keyBuffer;
    bool m_keyBuffered = false;
};

// Visits every member of the object at the cursor: f(key) reads or skips the value.
template <typename F>
void members(JsonIn& in, F&& f)
{
    // f must consume exactly one value, or the comma and brace checks here no longer line up with
    // the input. Keys may come in any order and more than once, so f has to cope with duplicates.
    in.expect('{', "expected an object");
    if (in.consume('}'))
        return;
    do {
        QByteArrayView key = in.key();
        QByteArray held;
        // Reading a value can call key() again for nested objects and overwrite m_keyBuffer, so a
        // decoded key is copied first. A raw key points into the input and needs no copy.
        if (in.keyBuffered()) {
            held = key.toByteArray();
            key = held;
        }
        in.expect(':', "expected ':'");
        f(key);
    } while (in.consume(','));
    in.expect('}', "expected '}'");
}

// The object's "type", read ahead of the members it decides on; the cursor stays put.
// The scan stops at "type" (written first); the members are all checked when read.
QString typeOf(JsonIn& in)
{
    in.ws();
    const char* start = in.pos();
    QString type;
    bool found = false;
    in.expect('{', "expected an object");
    if (!in.consume('}')) {
        do {
            QByteArrayView key = in.key();
            const bool isType = key == "type";
            in.expect(':', "expected ':'");
            if (isType) {
                in.string(&type);
                found = true;
                break;
            }
            in.skipValue();
        } while (in.consume(','));
    }
    in.rewind(start);
    if (!found)
        JsonIn::fail("key not found: type");
    return type;
}

template <typename F>
void arrayOf(JsonIn& in, F&& each)
{
    // each must consume one whole value per call and is not called for an empty array. A trailing
    // comma calls it once more, on the closing bracket, where the readers used here fail.
    in.expect('[', "expected an array");
    if (in.consume(']'))
        return;
    do
        each();
    while (in.consume(','));
    in.expect(']', "expected ']'");
}

// Called after the members were read, because their order is free and a missing key shows only at
// the closing brace.
void require(bool present, const char* key)
{
    if (!present)
        throw DecodeError{QStringLiteral("key not found: ") + QLatin1String(key)};
}

MarkdownInline readRun(JsonIn& in)
{
    const QString type = typeOf(in);
    MarkdownInline run;
    if (type == u"text")
        run.kind = MarkdownInline::Kind::Text;
    else if (type == u"bold")
        run.kind = MarkdownInline::Kind::Bold;
    else if (type == u"code")
        run.kind = MarkdownInline::Kind::Code;
    else if (type == u"link")
        run.kind = MarkdownInline::Kind::Link;
    else if (type == u"image")
        run.kind = MarkdownInline::Kind::Image;
    else
        JsonIn::fail(kUnknownType);
    const bool image = run.kind == MarkdownInline::Kind::Image;
    const bool withUrl = image || run.kind == MarkdownInline::Kind::Link;
    bool hasText = false, hasUrl = false;
    members(in, [&](QByteArrayView key) {
        if (key == (image ? "alt" : "text")) {
            // A repeated key overwrites the earlier value, since string() clears its target first.
            // The type member ends up in the skip branch.
            in.string(&run.text);
            hasText = true;
        } else if (withUrl && key == "url") {
            in.string(&run.url);
            hasUrl = true;
        } else {
            in.skipValue();
        }
    });
    require(hasText, image ? "alt" : "text");
    if (withUrl)
        require(hasUrl, "url");
    return run;
}

QList<MarkdownInline> readRuns(JsonIn& in)
{
    QList<MarkdownInline> runs;
    arrayOf(in, [&] { runs.append(readRun(in)); });
    return runs;
}

// A line object: only "items" is read back; its "type" is never compared.
MarkdownLine readLineObject(JsonIn& in)
{
    MarkdownLine line;
    bool hasItems = false;
    members(in, [&](QByteArrayView key) {
        if (key == "items") {
            line.items = readRuns(in);
            hasItems = true;
        } else {
            in.skipValue();
        }
    });
    require(hasItems, "items");
    return line;
}

QList<MarkdownLine> readLineObjects(JsonIn& in)
{
    QList<MarkdownLine> lines;
    arrayOf(in, [&] { lines.append(readLineObject(in)); });
    return lines;
}

MarkdownElement readElement(JsonIn& in)
{
    using K = MarkdownElement::Kind;
    // Static, so the table is built on the first call and reused for later elements; the names
    // must match those Writer::element() puts out.
    static const QHash<QString, K> kinds{{QStringLiteral("header"), K::Header},
                                         {QStringLiteral("line"), K::Line},
                                         {QStringLiteral("unorderedList"), K::UnorderedList},
                                         {QStringLiteral("orderedList"), K::OrderedList},
                                         {QStringLiteral("codeBlock"), K::CodeBlock},
                                         {QStringLiteral("lineBreak"), K::LineBreak},
                                         {QStringLiteral("blockQuote"), K::BlockQuote},
                                         {QStringLiteral("table"), K::Table},
                                         {QStringLiteral("horizontalRule"), K::HorizontalRule}};
    const auto it = kinds.constFind(typeOf(in));
    if (it == kinds.constEnd())
        JsonIn::fail(kUnknownType);
    MarkdownElement e;
    e.kind = it.value();
    bool hasNumber = false, hasText = false, hasCode = false, hasItems = false;
    members(in, [&](QByteArrayView key) {
        // A key that belongs to the kind is read and returns; a break leads to the skip at the
        // end. So "text" in a line break is ignored like an unknown key.
        switch (e.kind) {
        case K::Header:
            if (key == "level") {
                e.number = in.integer();
                hasNumber = true;
                return;
            }
            if (key == "text") {
                in.string(&e.text);
                hasText = true;
                return;
            }
            break;
        case K::LineBreak:
            if (key == "index") {
                e.number = in.integer();
                hasNumber = true;
                return;
            }
            break;
        case K::Line:
        case K::BlockQuote:
            if (key == "items") {
                e.line.items = readRuns(in);
                hasItems = true;
                return;
            }
            break;
        case K::UnorderedList:
        case K::OrderedList:
            if (key == "items") {
                e.items = readLineObjects(in);
                hasItems = true;
                return;
            }
            break;
        case K::CodeBlock:
            if (key == "language") {
                in.string(&e.text);
                hasText = true;
                return;
            }
            if (key == "code") {
                in.string(&e.code);
                hasCode = true;
                return;
            }
            break;
        case K::Table:
            if (key == "items") {
                e.items = readLineObjects(in);
                hasItems = true;
                return;
            }
            if (key == "content") {
                // Rows are appended one by one, so without clearing, a repeated "content" member
                // would add to the earlier rows.
                e.rows.clear();
                if (in.nextIsNull())
                    return; // read as absent: no rows
                // Each run of a row becomes a cell holding that one run.
                arrayOf(in, [&] {
                    QList<MarkdownLine> cells;
                    // Row widths are not compared with the header count: a row may end up shorter
                    // or longer than the header.
                    arrayOf(in, [&] { cells.append(MarkdownLine{{readRun(in)}}); });
                    e.rows.append(std::move(cells));
                });
                return;
            }
            break;
        case K::HorizontalRule:
            break;
        }
        in.skipValue();
    });
    switch (e.kind) {
    case K::Header:
        require(hasNumber, "level");
        require(hasText, "text");
        break;
    case K::LineBreak:
        require(hasNumber, "index");
        break;
    case K::Line:
    case K::BlockQuote:
    case K::UnorderedList:
    case K::OrderedList:
    case K::Table:
        // A table needs its headers but not "content"; without it, rows stays empty.
        require(hasItems, "items");
        break;
    case K::CodeBlock:
        require(hasText, "language");
        require(hasCode, "code");
        break;
    case K::HorizontalRule:
        break;
    }
    return e;
}

} // namespace

// Malformed JSON, an unknown type or a missing required member rejects the whole input with a
// message; there is no partial result. Empty input fails too, with "expected an array", while []
// gives an empty document.
Result<MarkdownDocument, QString> decode(QByteArrayView utf8)
{
    JsonIn in(utf8.data(), utf8.data() + utf8.size());
    MarkdownDocument doc;
    try {
        arrayOf(in, [&] { doc.append(readElement(in)); });
        if (!in.atEnd())
            JsonIn::fail("garbage after the document");
    } catch (const DecodeError& e) {
        return Result<MarkdownDocument, QString>::err(e.text);
    }
    return doc;
}

} // namespace markdown_json
} // namespace tegu
