/*
 * Turns text into the bytes of a JSON string and remembers such bytes for texts that will be met
 * again. Two lists, one filled by encodeAhead and one by holdArrivedJson, share one mutex and
 * recognise a text by the address and length of its buffer, not by comparing characters. Entries
 * of the first go when nobody else holds the text or newer ones push them out; entries of the
 * second go with their hold. knownJson asks the arrived list first, then the other.
 */
#include "state/long_text_json.h"

#include <QList>
#include <QMutex>
#include <QStringEncoder>

namespace tegu {

QByteArray jsonString(const QString& text)
{
    const char16_t* const begin = reinterpret_cast<const char16_t*>(text.utf16());
    const char16_t* const end = begin + text.size();
    auto pairAt = [end](const char16_t* p) {
        return QChar::isHighSurrogate(*p) && p + 1 < end && QChar::isLowSurrogate(p[1]);
    };
    auto shortEscape = [](char16_t u) -> char {
        switch (u) {
        case u'"': return '"';
        case u'\\': return '\\';
        case u'\b': return 'b';
        case u'\f': return 'f';
        case u'\n': return 'n';
        case u'\r': return 'r';
        case u'\t': return 't';
        default: return 0;
        }
    };
    // The first pass counts the bytes, starting at 2 for the quotes: a"é takes 2 + 1 + 2 + 2 = 7.
    qsizetype size = 2;
    for (const char16_t* p = begin; p < end; ++p) {
        const char16_t u = *p;
        if (u < 0x80)
            size += shortEscape(u) ? 2 : u < 0x20 ? 6 : 1;
        else if (u < 0x800)
            size += 2;
        else if (pairAt(p))
            size += 4, ++p;
        else
            size += QChar::isSurrogate(u) ? 6 : 3; // a lone surrogate is written as \uXXXX
    }
    // The second pass writes without bounds checks, so both passes must agree on every escape and
    // width; a change to one needs the same change in the other.
    QByteArray out(size, Qt::Uninitialized);
    char* cursor = out.data();
    *cursor++ = '"';
    QStringEncoder utf8(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    static const char hex[] = "0123456789abcdef";
    const char16_t* run = begin;
    for (const char16_t* p = begin; p < end; ++p) {
        const char16_t u = *p;
        if (u >= 0x20 && u != u'"' && u != u'\\' && !QChar::isSurrogate(u))
            continue;
        // A whole pair stays in the run, so a run never ends between its halves and can be encoded
        // on its own.
        if (pairAt(p)) {
            ++p;
            continue;
        }
        cursor = utf8.appendToBuffer(cursor, QStringView(run, p - run));
        *cursor++ = '\\';
        if (const char c = shortEscape(u)) {
            *cursor++ = c;
        } else {
            *cursor++ = 'u';
            for (int shift = 12; shift >= 0; shift -= 4)
                *cursor++ = hex[(u >> shift) & 0xf];
        }
        run = p + 1;
    }
    cursor = utf8.appendToBuffer(cursor, QStringView(run, end - run));
    *cursor++ = '"';
    out.truncate(cursor - out.constData());
    return out;
}

namespace {

struct Ahead {
    QString text; // holds the buffer: an equal address is the same text
    QByteArray json;
};

// Enough for the calls of one answer that are being started; each entry holds its text.
constexpr qsizetype kKeptAhead = 4;

QMutex& aheadMutex()
{
    static QMutex mutex;
    return mutex;
}

QList<Ahead>& aheadTexts()
{
    static QList<Ahead> texts;
    return texts;
}

// Entries whose text nobody else holds any more are of no use: the next one that meets an equal
// text holds another buffer.
void dropUnheld(QList<Ahead>& texts)
{
    // The caller's own reference counts as a holder, so a lookup does not drop the entry it is
    // about to find.
    texts.removeIf([](const Ahead& a) { return a.text.isDetached(); });
}

bool sameBuffer(const QString& a, const QString& b)
{
    return a.size() == b.size() && a.constData() == b.constData();
}

} // namespace

void encodeAhead(const QString& text)
{
    if (text.capacity() == 0)
        return; // no buffer of its own to recognise it by
    if (encodedAhead(text))
        return;
    // Encoded before the lock is taken, so a long text does not keep other threads waiting for the
    // lists.
    Ahead made{text, jsonString(text)};
    QMutexLocker lock(&aheadMutex());
    QList<Ahead>& texts = aheadTexts();
    dropUnheld(texts);
    texts.append(std::move(made));
    if (texts.size() > kKeptAhead)
        texts.removeFirst();
}

namespace {

struct Arrived {
    const void* hold;
    QString text;
    JsonSlice json;
};

QList<Arrived>& arrivedTexts()
{
    static QList<Arrived> texts;
    return texts;
}

} // namespace

std::shared_ptr<const void> holdArrivedJson(const QString& text, const JsonSlice& json)
{
    // Its address names the entry; it takes the entry out when let go.
    auto hold = std::shared_ptr<const char>(new char, [](const char* self) {
        {
            // The deleter takes the mutex itself, so the last hold must not be let go by code that
            // already has it locked.
            QMutexLocker lock(&aheadMutex());
            arrivedTexts().removeIf([self](const Arrived& a) { return a.hold == self; });
        }
        // Freed after the entry is gone; otherwise a new hold could get this address while the old
        // entry still carries it.
        delete self;
    });
    if (text.capacity() == 0)
        return hold;
    QMutexLocker lock(&aheadMutex());
    arrivedTexts().append(Arrived{hold.get(), text, json});
    return hold;
}

std::optional<JsonSlice> knownJson(const QString& text)
{
    {
        // The block ends the lock before encodedAhead takes the same non-recursive mutex; holding
        // it across that call would deadlock.
        QMutexLocker lock(&aheadMutex());
        for (const Arrived& a : std::as_const(arrivedTexts()))
            if (sameBuffer(a.text, text))
                return a.json;
    }
    if (std::optional<QByteArray> ahead = encodedAhead(text)) {
        // Read before the move empties the array.
        const qsizetype size = ahead->size();
        return JsonSlice{std::move(*ahead), 0, size};
    }
    return std::nullopt;
}

std::optional<QByteArray> encodedAhead(const QString& text)
{
    QMutexLocker lock(&aheadMutex());
    QList<Ahead>& texts = aheadTexts();
    dropUnheld(texts);
    for (const Ahead& a : std::as_const(texts))
        if (sameBuffer(a.text, text))
            return a.json;
    return std::nullopt;
}

} // namespace tegu
