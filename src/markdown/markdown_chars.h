#pragma once
// Character classes of the Markdown grammar, by user-perceived character (grapheme
// cluster). Everything is decided on UTF-16 code units with cheap local checks: an ASCII
// marker is a character of its own unless a Prepend mark stands before it or an
// Extend/ZWJ/SpacingMark follows it, and below U+0300 neither can occur.

#include <QStringView>

namespace tegu::mdchars {

inline char32_t codePointAt(QStringView s, qsizetype i)
{
    const char16_t c = s[i].unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < s.size() && QChar::isLowSurrogate(s[i + 1].unicode()))
        return QChar::surrogateToUcs4(c, s[i + 1].unicode());
    return c;
}

// The code point that ends right before i (i > 0).
inline char32_t codePointBefore(QStringView s, qsizetype i)
{
    const char16_t c = s[i - 1].unicode();
    if (QChar::isLowSurrogate(c) && i >= 2 && QChar::isHighSurrogate(s[i - 2].unicode()))
        return QChar::surrogateToUcs4(s[i - 2].unicode(), c);
    return c;
}

bool joinsPreviousSlow(char32_t cp); // Extend, ZWJ or SpacingMark
bool isPrependSlow(char32_t cp);
bool isNumericSlow(char32_t cp);

inline bool joinsPrevious(char32_t cp) { return cp >= 0x300 && joinsPreviousSlow(cp); }
inline bool isPrepend(char32_t cp) { return cp >= 0x600 && isPrependSlow(cp); }
// A character is a digit when its first scalar has a Unicode numeric type.
inline bool isNumeric(char32_t cp)
{
    if (cp < 0x80)
        return cp >= '0' && cp <= '9';
    return isNumericSlow(cp);
}

// Whitespace: the space separators (Zs) and the horizontal tab.
inline bool isWhitespaceUnit(char16_t c)
{
    if (c < 0x80)
        return c == u' ' || c == u'\t';
    return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Line feed, vertical tab, form feed, carriage return, next line, line and paragraph separators.
inline bool isNewlineUnit(char16_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The ASCII unit at i stands as a character of its own.
inline bool isSolo(QStringView s, qsizetype i)
{
    if (i + 1 < s.size() && s[i + 1].unicode() >= 0x300 && joinsPrevious(codePointAt(s, i + 1)))
        return false;
    if (i > 0 && s[i - 1].unicode() >= 0x600 && isPrepend(codePointBefore(s, i)))
        return false;
    return true;
}

// The character at i is exactly the ASCII character c.
inline bool isChar(QStringView s, qsizetype i, char16_t c)
{
    return i < s.size() && s[i].unicode() == c && isSolo(s, i);
}

// First newline unit at or after from, or s.size().
qsizetype findNewlineUnit(QStringView s, qsizetype from);
// First "`", "!", "*" or "[" at or after from, or s.size(): where the inline scan looks.
qsizetype findInlineMarker(QStringView s, qsizetype from);

// Start of the next character after the one that starts at i.
qsizetype nextCharacter(QStringView s, qsizetype i);

// Trims whitespace characters (and newline characters too when withNewlines) at both ends.
QStringView trimmed(QStringView s, bool withNewlines = false);

// Skips space characters (U+0020 only) from i.
inline qsizetype skipSpaces(QStringView s, qsizetype i)
{
    while (i < s.size() && s[i].unicode() == u' ' && isSolo(s, i))
        ++i;
    return i;
}

// Index of the next character equal to the ASCII c at or after from, or -1.
inline qsizetype findChar(QStringView s, char16_t c, qsizetype from)
{
    while (from < s.size()) {
        const qsizetype j = s.indexOf(QChar(c), from);
        if (j < 0)
            return -1;
        if (isSolo(s, j))
            return j;
        from = j + 1;
    }
    return -1;
}

} // namespace tegu::mdchars
