/*
 * Stateless conversions for colours, hashes, addresses and numbers. Bad input gives a fallback
 * value instead of an error: black for a colour, the unchanged text for an address that is not
 * upgraded, and nothing for an address that is not http or https with a host.
 */
#include "state/helpers.h"

#include "platform/text.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace tegu {

namespace {

// Takes ASCII digits and letters only; -1 for anything else is what ends the number in
// colorFromHex.
int hexDigit(char32_t c)
{
    if (c >= U'0' && c <= U'9')
        return int(c - U'0');
    if (c >= U'a' && c <= U'f')
        return int(c - U'a') + 10;
    if (c >= U'A' && c <= U'F')
        return int(c - U'A') + 10;
    return -1;
}

} // namespace

QColor colorFromHex(const QString& hex)
{
    // Trim whole code points that are neither letters nor digits from both ends.
    const QList<uint> points = hex.toUcs4();
    qsizetype first = 0;
    qsizetype last = points.size();
    while (first < last && !QChar::isLetterOrNumber(char32_t(points.at(first))))
        ++first;
    while (last > first && !QChar::isLetterOrNumber(char32_t(points.at(last - 1))))
        --last;
    const QList<uint> trimmed = points.mid(first, last - first);

    // Read one hex number from the start: optional 0x prefix, stop at the first non-digit.
    quint64 value = 0;
    qsizetype i = 0;
    if (trimmed.size() >= 2 && trimmed.at(0) == U'0' && (trimmed.at(1) == U'x' || trimmed.at(1) == U'X'))
        i = 2;
    for (; i < trimmed.size(); ++i) {
        const int d = hexDigit(char32_t(trimmed.at(i)));
        if (d < 0)
            break;
        // Each digit moves the earlier ones up four bits, so a number cut short sits in the low
        // bits: "12G" gives 0x12, and its three characters then read as red 0, green 17, blue 34.
        value = (value << 4) | quint64(d);
    }

    // The layout follows the character count of the trimmed text, not the digits read.
    const QString trimmedText = QString::fromUcs4(reinterpret_cast<const char32_t*>(trimmed.constData()), trimmed.size());
    int r = 0, g = 0, b = 0, a = 255;
    switch (text::graphemeCount(trimmedText)) {
    case 3:
        // Times 17 doubles a hex digit: F is 15 * 17 = 255 and 8 is 136, so "#F80" becomes 255,
        // 136, 0.
        r = int((value >> 8) & 15) * 17;
        g = int((value >> 4) & 15) * 17;
        b = int(value & 15) * 17;
        break;
    case 6:
        // "#1A2B3C" gives red 26, green 43 and blue 60; alpha keeps its initial 255.
        r = int((value >> 16) & 255);
        g = int((value >> 8) & 255);
        b = int(value & 255);
        break;
    case 8:
        a = int((value >> 24) & 255);
        r = int((value >> 16) & 255);
        g = int((value >> 8) & 255);
        b = int(value & 255);
        break;
    default:
        break;
    }
    return QColor::fromRgb(r, g, b, a);
}

QString md5Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString upgradeToHTTPS(const QString& address)
{
    static const QLatin1String scheme("http://");
    if (!address.startsWith(scheme, Qt::CaseSensitive))
        return address;
    const QString rest = address.mid(scheme.size());
    // \d as any decimal digit, the way the address test has always read it.
    static const QRegularExpression ipv4(QStringLiteral("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    if (ipv4.match(rest).hasMatch())
        return address;
    if (rest.contains(QLatin1Char(':')))
        return address;
    return QStringLiteral("https://") + rest;
}

std::optional<QUrl> httpURL(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    // A text without a scheme, such as "example.com/a", parses as a relative path and has no host,
    // so it is refused here.
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    return url;
}

QString formatNumber(qint64 value)
{
    return text::formatPlainNumber(value);
}

// Needed beside the qint64 and double overloads: an int converts equally well to either, so a call
// with an int would be ambiguous without it.
QString formatNumber(int value)
{
    return text::formatPlainNumber(value);
}

QString formatNumber(double value)
{
    return text::formatPlainNumber(value);
}

} // namespace tegu
