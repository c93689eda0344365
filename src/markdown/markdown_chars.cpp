#include "markdown/markdown_chars.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#include <memory>

namespace tegu::mdchars {

bool joinsPreviousSlow(char32_t cp)
{
    const int gcb = u_getIntPropertyValue(UChar32(cp), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ || gcb == U_GCB_SPACING_MARK;
}

bool isPrependSlow(char32_t cp)
{
    return u_getIntPropertyValue(UChar32(cp), UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_PREPEND;
}

bool isNumericSlow(char32_t cp)
{
    return u_getIntPropertyValue(UChar32(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

namespace {

struct BreakIteratorCloser {
    void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

UBreakIterator* characterIterator()
{
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> it([] {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* b = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        return U_SUCCESS(status) ? b : nullptr;
    }());
    return it.get();
}

} // namespace

qsizetype nextCharacter(QStringView s, qsizetype i)
{
    const qsizetype n = s.size();
    if (i + 1 >= n)
        return n;
    // Below U+0300 every code point but CR (before LF) ends its own character.
    const char16_t c = s[i].unicode();
    if (c < 0x300 && c != u'\r' && s[i + 1].unicode() < 0x300)
        return i + 1;
    UBreakIterator* bi = characterIterator();
    if (!bi)
        return QChar::isHighSurrogate(c) && QChar::isLowSurrogate(s[i + 1].unicode()) ? i + 2 : i + 1;
    UErrorCode status = U_ZERO_ERROR;
    ubrk_setText(bi, reinterpret_cast<const UChar*>(s.utf16()), int32_t(n), &status);
    if (U_FAILURE(status))
        return i + 1;
    const int32_t next = ubrk_following(bi, int32_t(i));
    return next == UBRK_DONE ? n : qsizetype(next);
}

QStringView trimmed(QStringView s, bool withNewlines)
{
    qsizetype b = 0, e = s.size();
    while (b < e) {
        const char16_t c = s[b].unicode();
        if (withNewlines && isNewlineUnit(c)) {
            ++b;
        } else if (isWhitespaceUnit(c) && (c == u'\t' || !(b + 1 < e && s[b + 1].unicode() >= 0x300 && joinsPrevious(codePointAt(s, b + 1))))) {
            ++b;
        } else {
            break;
        }
    }
    while (e > b) {
        const char16_t c = s[e - 1].unicode();
        if (withNewlines && isNewlineUnit(c)) {
            --e;
        } else if (isWhitespaceUnit(c) && (c == u'\t' || !(e - 1 > b && isPrepend(codePointBefore(s, e - 1))))) {
            --e;
        } else {
            break;
        }
    }
    return s.sliced(b, e - b);
}

} // namespace tegu::mdchars
