#include "markdown/markdown_element.h"

#include <QHash>
#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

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
    Hasher() : m_seed(size_t(QHashSeed::globalSeed())), m_state(m_seed) {}
    void add(qint64 v) { m_state = QtPrivate::QHashCombine()(m_state, qHash(v, m_seed)); }
    void add(const QString& s) { m_state = QtPrivate::QHashCombine()(m_state, qHash(s, m_seed)); }
    void add(const MarkdownInline& run)
    {
        add(qint64(run.kind));
        add(run.text);
        if (run.kind == MarkdownInline::Kind::Link || run.kind == MarkdownInline::Kind::Image)
            add(run.url);
    }
    void add(const MarkdownLine& line)
    {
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
        return QStringLiteral("table_r") + QString::number(rows.size()) + QStringLiteral("_c") + QString::number(items.size());
    case Kind::HorizontalRule:
        return QStringLiteral("hr");
    }
    return {};
}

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

    bool ok() const { return m_ok; }
    QByteArray take() { return std::move(m_out); }

    void raw(const char* s, qsizetype n) { m_out.append(s, n); }
    template <size_t N>
    void lit(const char (&s)[N]) { m_out.append(s, qsizetype(N - 1)); }
    void ch(char c) { m_out.append(c); }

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

namespace {

struct DecodeError {
    QString text;
};

const QString kUnknownType = QStringLiteral("Unknown type");

QJsonValue member(const QJsonObject& o, QLatin1StringView key)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd() || it->isUndefined())
        throw DecodeError{QStringLiteral("key not found: ") + key};
    return it.value();
}

QString stringMember(const QJsonObject& o, QLatin1StringView key)
{
    const QJsonValue v = member(o, key);
    if (!v.isString())
        throw DecodeError{QString(key) + QStringLiteral(": expected a string")};
    return v.toString();
}

qint64 integerMember(const QJsonObject& o, QLatin1StringView key)
{
    const QJsonValue v = member(o, key);
    if (!v.isDouble())
        throw DecodeError{QString(key) + QStringLiteral(": expected an integer")};
    const qint64 a = v.toInteger(0), b = v.toInteger(1);
    if (a != b)
        throw DecodeError{QString(key) + QStringLiteral(": expected an integer")};
    return a;
}

QJsonArray arrayValue(const QJsonValue& v, QLatin1StringView what)
{
    if (!v.isArray())
        throw DecodeError{QString(what) + QStringLiteral(": expected an array")};
    return v.toArray();
}

QJsonObject objectValue(const QJsonValue& v)
{
    if (!v.isObject())
        throw DecodeError{QStringLiteral("expected an object")};
    return v.toObject();
}

MarkdownInline decodeRun(const QJsonValue& v)
{
    const QJsonObject o = objectValue(v);
    const QString type = stringMember(o, QLatin1StringView("type"));
    if (type == u"text")
        return MarkdownInline::plain(stringMember(o, QLatin1StringView("text")));
    if (type == u"bold")
        return MarkdownInline::bold(stringMember(o, QLatin1StringView("text")));
    if (type == u"code")
        return MarkdownInline::code(stringMember(o, QLatin1StringView("text")));
    if (type == u"link") {
        QString text = stringMember(o, QLatin1StringView("text"));
        return MarkdownInline::link(std::move(text), stringMember(o, QLatin1StringView("url")));
    }
    if (type == u"image") {
        QString alt = stringMember(o, QLatin1StringView("alt"));
        return MarkdownInline::image(std::move(alt), stringMember(o, QLatin1StringView("url")));
    }
    throw DecodeError{kUnknownType};
}

QList<MarkdownInline> decodeRuns(const QJsonValue& v)
{
    const QJsonArray arr = arrayValue(v, QLatin1StringView("items"));
    QList<MarkdownInline> out;
    out.reserve(arr.size());
    for (const QJsonValue& r : arr)
        out.append(decodeRun(r));
    return out;
}

MarkdownLine decodeLineObject(const QJsonValue& v)
{
    // Only "items" is read back; the line's own "type" is never compared.
    const QJsonObject o = objectValue(v);
    return MarkdownLine{decodeRuns(member(o, QLatin1StringView("items")))};
}

QList<MarkdownLine> decodeLineObjects(const QJsonValue& v)
{
    const QJsonArray arr = arrayValue(v, QLatin1StringView("items"));
    QList<MarkdownLine> out;
    out.reserve(arr.size());
    for (const QJsonValue& l : arr)
        out.append(decodeLineObject(l));
    return out;
}

MarkdownElement decodeElement(const QJsonValue& v)
{
    const QJsonObject o = objectValue(v);
    const QString type = stringMember(o, QLatin1StringView("type"));
    const QLatin1StringView items("items");
    if (type == u"line")
        return MarkdownElement::paragraphLine(MarkdownLine{decodeRuns(member(o, items))});
    if (type == u"lineBreak")
        return MarkdownElement::lineBreak(integerMember(o, QLatin1StringView("index")));
    if (type == u"header") {
        const qint64 level = integerMember(o, QLatin1StringView("level"));
        return MarkdownElement::header(level, stringMember(o, QLatin1StringView("text")));
    }
    if (type == u"unorderedList")
        return MarkdownElement::unorderedList(decodeLineObjects(member(o, items)));
    if (type == u"orderedList")
        return MarkdownElement::orderedList(decodeLineObjects(member(o, items)));
    if (type == u"codeBlock") {
        QString language = stringMember(o, QLatin1StringView("language"));
        return MarkdownElement::codeBlock(std::move(language), stringMember(o, QLatin1StringView("code")));
    }
    if (type == u"blockQuote")
        return MarkdownElement::blockQuote(MarkdownLine{decodeRuns(member(o, items))});
    if (type == u"table") {
        QList<MarkdownLine> headers = decodeLineObjects(member(o, items));
        QList<QList<MarkdownLine>> rows;
        const auto it = o.constFind(QLatin1StringView("content"));
        if (it != o.constEnd() && !it->isNull()) {
            const QJsonArray rowArr = arrayValue(it.value(), QLatin1StringView("content"));
            rows.reserve(rowArr.size());
            for (const QJsonValue& rowValue : rowArr) {
                const QJsonArray cellArr = arrayValue(rowValue, QLatin1StringView("content"));
                QList<MarkdownLine> cells;
                cells.reserve(cellArr.size());
                for (const QJsonValue& cell : cellArr)
                    cells.append(MarkdownLine{{decodeRun(cell)}});
                rows.append(std::move(cells));
            }
        }
        return MarkdownElement::table(std::move(headers), std::move(rows));
    }
    if (type == u"horizontalRule")
        return MarkdownElement::horizontalRule();
    throw DecodeError{kUnknownType};
}

} // namespace

Result<MarkdownDocument, QString> decode(QByteArrayView utf8)
{
    QJsonParseError err{};
    const QJsonDocument jd = QJsonDocument::fromJson(QByteArray::fromRawData(utf8.data(), utf8.size()), &err);
    if (err.error != QJsonParseError::NoError)
        return Result<MarkdownDocument, QString>::err(err.errorString());
    if (!jd.isArray())
        return Result<MarkdownDocument, QString>::err(QStringLiteral("expected an array"));
    const QJsonArray arr = jd.array();
    MarkdownDocument doc;
    doc.reserve(arr.size());
    try {
        for (const QJsonValue& v : arr)
            doc.append(decodeElement(v));
    } catch (const DecodeError& e) {
        return Result<MarkdownDocument, QString>::err(e.text);
    }
    return doc;
}

} // namespace markdown_json
} // namespace tegu
