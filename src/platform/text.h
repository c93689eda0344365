#pragma once
// Text rules the system shows and stores by: user-perceived characters (extended
// grapheme clusters), trimming, and plain number and size formats.
// Pure functions, callable from any thread.

#include <QString>

class QDateTime;

namespace tegu::text {

// Number of user-perceived characters: an emoji with skin tone or joiners, a flag,
// a letter with combining marks and "\r\n" each count as one.
qsizetype graphemeCount(const QString& s);
// The first n user-perceived characters (all of s when it has fewer; empty for n <= 0).
QString graphemePrefix(const QString& s, qsizetype n);
// The last n user-perceived characters.
QString graphemeSuffix(const QString& s, qsizetype n);

// Blanks: the Unicode space separators (Zs) and the horizontal tab. Line breaks are not blanks.
bool isWhitespace(QChar c);
// Blanks plus line and paragraph separators (Zl, Zp), U+000A..U+000D and U+0085.
bool isWhitespaceOrNewline(QChar c);
// Removes blanks from both ends; line breaks stay (unlike QString::trimmed).
QString trimWhitespace(const QString& s);
// Removes blanks and line breaks from both ends.
QString trimWhitespaceAndNewlines(const QString& s);
// Whether `now` is `held` gone on at its end, for a text known to grow only at its end (a
// streaming answer): judged by their first characters and the last 64 of `held`, as comparing
// all of it at every piece would cost what appending the piece saves. False for an empty `held`.
bool goesOnFrom(QStringView held, QStringView now);

// A number in the current locale without grouping separators: "8080" for 8080; a whole
// number has no decimal separator; a fraction uses the locale's decimal separator with at
// most 20 digits after it and no trailing zeros.
QString formatPlainNumber(double v);
QString formatPlainNumber(qint64 v);
inline QString formatPlainNumber(int v) { return formatPlainNumber(qint64(v)); }

// A double as diagnostics write it, independent of the locale: the shortest digits that read
// back as the same value, with at least one digit after the point ("0.3", "1.0", "-2.5"),
// in exponent form below 1e-4 and from 1e16 on ("1e-05", "1.5e+16"); "nan", "inf", "-inf".
QString formatDoubleDescription(double v);

// A byte count in kilobytes, megabytes or gigabytes of 1000 (the file-size style):
// "0 KB", "532 KB", "1.2 MB", "3.46 GB"; KB without, MB with one and GB with two digits
// after the locale's decimal separator, trailing zeros dropped.
QString formatFileSize(qint64 bytes);

// Dates as every screen shows them, whatever the system's locale, in local time:
// "2026年12月14日" and "2026年12月14日 05:23:55"; empty for an invalid date.
QString formatDate(const QDateTime& when);
QString formatDateTime(const QDateTime& when);

// A network failure as a user reads it, in our own words: what happened, then what the
// system's text adds where we can say it ("安全连接（TLS）失败：证书是自签名的，不受信任",
// "找不到服务器：api.example.com"); the system's text itself never reaches the window.
// code is a QNetworkReply::NetworkError. A detail in our own words (it begins in Chinese)
// stands alone.
QString networkErrorText(int code, const QString& detail);
// The Chinese part alone; empty for a code without a text of its own.
QString networkErrorLabel(int code);
// One certificate problem in our words (a QSslError::SslError); empty for none we can name.
QString certificateProblemText(int sslErrorKind);
// A TLS handshake that the server answered with something else (a plain HTTP port, say).
QString notTlsText();

} // namespace tegu::text
