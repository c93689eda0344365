/*
 * Finds character boundaries, newlines and inline markers in UTF-16 text, and trims whitespace
 * without splitting a character. Questions about code point properties go to ICU, and so do
 * boundaries that a cheap test on the code units cannot settle. The two scans compare eight units
 * at once where SSE2 is present and finish one by one; both return the text's size when nothing is
 * found.
 */
#include "markdown/markdown_chars.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Opening an iterator is costly and its text and position are mutable state, so each thread opens
// one and keeps it. It is null if ICU could not open it.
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

// Gives the index just after the character at i, or the size when i is at or past the last unit.
// For "e" followed by U+0301 and "x", index 0 gives 2, as the accent belongs to the "e".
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
    // Without an iterator, at least a surrogate pair is kept whole.
    if (!bi)
        return QChar::isHighSurrogate(c) && QChar::isLowSurrogate(s[i + 1].unicode()) ? i + 2 : i + 1;
    UErrorCode status = U_ZERO_ERROR;
    ubrk_setText(bi, reinterpret_cast<const UChar*>(s.utf16()), int32_t(n), &status);
    if (U_FAILURE(status))
        return i + 1;
    const int32_t next = ubrk_following(bi, int32_t(i));
    return next == UBRK_DONE ? n : qsizetype(next);
}

// Both scans look at eight code units at a time; text is mostly neither newlines nor markers.
qsizetype findNewlineUnit(QStringView s, qsizetype from)
{
    const char16_t* d = reinterpret_cast<const char16_t*>(s.utf16());
    const qsizetype n = s.size();
    qsizetype i = from;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi16(short(0x8000 - 0x0A)); // maps 0x0A..0x0D to the lowest signed values
    // SSE2 compares 16-bit units as signed only, hence the shift: 0x0D becomes -32765 and passes,
    // 0x0E becomes -32764 and does not, and 0x09 becomes 32767. One comparison thus covers the
    // four units.
    const __m128i below = _mm_set1_epi16(short(-32768 + 4));
    const __m128i nel = _mm_set1_epi16(0x85);
    // Clearing the lowest bit lets one comparison match both U+2028 and U+2029.
    const __m128i evenMask = _mm_set1_epi16(short(0xFFFE));
    const __m128i sep = _mm_set1_epi16(0x2028);
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const __m128i low = _mm_cmplt_epi16(_mm_add_epi16(v, bias), below);
        const __m128i m = _mm_or_si128(_mm_or_si128(low, _mm_cmpeq_epi16(v, nel)),
                                       _mm_cmpeq_epi16(_mm_and_si128(v, evenMask), sep));
        const int mask = _mm_movemask_epi8(m);
        // The mask has two bits per unit, so the lowest set bit is halved: a first match in unit 3
        // sets bits 6 and 7, and 6 >> 1 gives 3.
        if (mask)
            return i + (__builtin_ctz(unsigned(mask)) >> 1);
    }
#endif
    // Takes the last units, fewer than eight, or the whole text without SSE2. Both loops must
    // accept the same units, or a result would depend on where in the text a newline falls.
    for (; i < n; ++i)
        if (isNewlineUnit(d[i]))
            return i;
    return n;
}

qsizetype findInlineMarker(QStringView s, qsizetype from)
{
    const char16_t* d = reinterpret_cast<const char16_t*>(s.utf16());
    const qsizetype n = s.size();
    qsizetype i = from;
#if defined(__SSE2__)
    const __m128i tick = _mm_set1_epi16(u'`');
    const __m128i bang = _mm_set1_epi16(u'!');
    const __m128i star = _mm_set1_epi16(u'*');
    const __m128i open = _mm_set1_epi16(u'[');
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, tick), _mm_cmpeq_epi16(v, bang)),
                                       _mm_or_si128(_mm_cmpeq_epi16(v, star), _mm_cmpeq_epi16(v, open)));
        const int mask = _mm_movemask_epi8(m);
        if (mask)
            return i + (__builtin_ctz(unsigned(mask)) >> 1);
    }
#endif
    // A marker added here must be added to the vector comparison above as well.
    for (; i < n; ++i) {
        const char16_t c = d[i];
        if (c == u'`' || c == u'!' || c == u'*' || c == u'[')
            return i;
    }
    return n;
}

// Returns a view into s, empty if all of it is trimmed, so the text behind s must outlive the
// result.
QStringView trimmed(QStringView s, bool withNewlines)
{
    qsizetype b = 0, e = s.size();
    // A space followed by a combining mark forms one character with it and stays: a space, U+0301
    // and "a" come back whole. A tab never joins with a mark, so it goes regardless. The test
    // against 0x300 spares most text the property lookup.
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
    // At the end the danger is the character before: a space after a prepending one belongs to it
    // and stays.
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
