#pragma once
// Small pure helpers shared by many parts; safe from any thread.

#include <QColor>
#include <QString>
#include <QUrl>
#include <optional>

namespace tegu {

// A colour from 3 (RGB, each digit doubled), 6 (RRGGBB) or 8 (AARRGGBB) hex characters;
// characters other than letters and digits around them are ignored. Any other length
// gives opaque black.
QColor colorFromHex(const QString& hex);

// MD5 of the UTF-8 bytes as 32 lower-case hex digits (names cached files).
QString md5Hex(const QString& text);

// "http://host/..." becomes "https://host/...", unless the host is a numeric IPv4
// address or the rest holds a ":" anywhere (a port, or one in the path or query).
QString upgradeToHTTPS(const QString& address);

// The address as a URL when it is http or https with a host (what may be fetched from the
// network or posted to); nothing otherwise.
std::optional<QUrl> httpURL(const QString& text);

// In the current locale, without grouping separators, at most 20 fraction digits.
QString formatNumber(qint64 value);
QString formatNumber(double value);
QString formatNumber(int value);

} // namespace tegu
