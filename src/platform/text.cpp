#include "platform/text.h"

#include "platform/log.h"

#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSslError>

#include <unicode/ubrk.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

namespace tegu::text {

namespace {

const QString kTag = QStringLiteral("[Text] ");

// One character break iterator per thread: opening one costs far more than reusing it.
struct BreakIterator {
    UBreakIterator* it = nullptr;
    BreakIterator()
    {
        UErrorCode status = U_ZERO_ERROR;
        it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) {
            logLine(kTag + QStringLiteral("❌ no character break iterator: %1").arg(QString::fromLatin1(u_errorName(status))));
            it = nullptr;
        }
    }
    ~BreakIterator() { ubrk_close(it); }
};

// Sets s as the text of this thread's iterator; null when ICU cannot serve it.
UBreakIterator* iteratorFor(const QString& s)
{
    thread_local BreakIterator holder;
    if (!holder.it || s.size() > INT32_MAX)
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    ubrk_setText(holder.it, reinterpret_cast<const UChar*>(s.utf16()), int32_t(s.size()), &status);
    return U_FAILURE(status) ? nullptr : holder.it;
}

// In plain ASCII every character is a cluster of its own, except CR LF; a non-ASCII
// character right after (combining marks) could join, so callers check one beyond.
bool simpleAscii(QStringView s)
{
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (u >= 0x80 || u == u'\r')
            return false;
    }
    return true;
}

} // namespace

qsizetype graphemeCount(const QString& s)
{
    if (simpleAscii(s))
        return s.size();
    UBreakIterator* it = iteratorFor(s);
    if (!it)
        return s.size();
    qsizetype count = 0;
    ubrk_first(it);
    while (ubrk_next(it) != UBRK_DONE)
        ++count;
    return count;
}

QString graphemePrefix(const QString& s, qsizetype n)
{
    if (n <= 0)
        return QString();
    if (n >= s.size()) // never fewer code units than clusters
        return s;
    if (simpleAscii(QStringView(s).first(n + 1)))
        return s.left(n);
    UBreakIterator* it = iteratorFor(s);
    if (!it)
        return s.left(n);
    ubrk_first(it);
    int32_t end = 0;
    for (qsizetype i = 0; i < n; ++i) {
        end = ubrk_next(it);
        if (end == UBRK_DONE)
            return s;
    }
    return s.left(end);
}

QString graphemeSuffix(const QString& s, qsizetype n)
{
    if (n <= 0)
        return QString();
    if (n >= s.size())
        return s;
    if (simpleAscii(QStringView(s).last(n + 1)))
        return s.right(n);
    UBreakIterator* it = iteratorFor(s);
    if (!it)
        return s.right(n);
    ubrk_last(it);
    int32_t start = int32_t(s.size());
    for (qsizetype i = 0; i < n; ++i) {
        start = ubrk_previous(it);
        if (start == UBRK_DONE)
            return s;
    }
    return s.mid(start);
}

bool isWhitespace(QChar c)
{
    return c.unicode() == u'\t' || c.category() == QChar::Separator_Space;
}

bool isWhitespaceOrNewline(QChar c)
{
    const char16_t u = c.unicode();
    if ((u >= 0x09 && u <= 0x0D) || u == 0x85)
        return true;
    switch (c.category()) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

namespace {
template <typename Pred>
QString trimBy(const QString& s, Pred isTrimmed)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isTrimmed(s.at(begin)))
        ++begin;
    while (end > begin && isTrimmed(s.at(end - 1)))
        --end;
    if (begin == 0 && end == s.size())
        return s;
    return s.mid(begin, end - begin);
}

QLocale plainLocale()
{
    QLocale loc;
    loc.setNumberOptions(loc.numberOptions() | QLocale::OmitGroupSeparator);
    return loc;
}

// Digits after the decimal point in a C-locale fixed-notation text.
int fractionDigits(const QString& cText)
{
    const qsizetype dot = cText.indexOf(QLatin1Char('.'));
    return dot < 0 ? 0 : int(cText.size() - dot - 1);
}
} // namespace

QString trimWhitespace(const QString& s)
{
    return trimBy(s, isWhitespace);
}

bool goesOnFrom(QStringView held, QStringView now)
{
    constexpr qsizetype kLooked = 64;
    const qsizetype n = std::min(held.size(), kLooked);
    return !held.isEmpty() && held.size() <= now.size() && held.front() == now.front()
           && held.sliced(held.size() - n) == now.sliced(held.size() - n, n);
}

QString trimWhitespaceAndNewlines(const QString& s)
{
    return trimBy(s, isWhitespaceOrNewline);
}

QString formatPlainNumber(double v)
{
    const QLocale loc = plainLocale();
    if (!std::isfinite(v))
        return loc.toString(v);
    constexpr int kMaxFraction = 20;
    // The shortest digits that read back as v, then at most 20 of them after the point.
    QString c = QLocale::c().toString(v, 'f', QLocale::FloatingPointShortest);
    int digits = fractionDigits(c);
    if (digits > kMaxFraction) {
        c = QLocale::c().toString(v, 'f', kMaxFraction);
        while (c.endsWith(QLatin1Char('0')))
            c.chop(1);
        if (c.endsWith(QLatin1Char('.')))
            c.chop(1);
        digits = fractionDigits(c);
    }
    if (digits == 0 && c.toDouble() == 0.0)
        v = 0.0; // a tiny negative number rounded away: no "-0"
    return loc.toString(v, 'f', digits);
}

QString formatDoubleDescription(double v)
{
    if (std::isnan(v))
        return QStringLiteral("nan");
    if (std::isinf(v))
        return v < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    // Shortest round-trip digits in scientific form, e.g. "-1.25e-05".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    const auto ePos = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < ePos; ++i)
        if (sci[i] != '.')
            digits += sci[i];
    const int exponent = std::stoi(sci.substr(ePos + 1));

    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += e;
    } else if (exponent < 0) {
        out += "0." + std::string(size_t(-exponent - 1), '0') + digits;
    } else {
        const size_t whole = size_t(exponent) + 1;
        if (digits.size() <= whole)
            out += digits + std::string(whole - digits.size(), '0') + ".0";
        else
            out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
    return QString::fromStdString(out);
}

QString formatPlainNumber(qint64 v)
{
    return plainLocale().toString(v);
}

QString formatFileSize(qint64 bytes)
{
    const QLocale loc;
    struct Unit {
        double size;
        int digits;
        const char* name;
    };
    static const Unit units[] = {{1e3, 0, "KB"}, {1e6, 1, "MB"}, {1e9, 2, "GB"}};
    const double value = double(bytes);
    const Unit* unit = &units[0];
    for (const Unit& u : units)
        if (std::fabs(value) >= u.size)
            unit = &u;
    // Rounding up into the next unit ("1000 KB") shows the next unit instead.
    double scaled = value / unit->size;
    const double factor = std::pow(10.0, unit->digits);
    double rounded = std::round(scaled * factor) / factor;
    if (unit != &units[2] && std::fabs(rounded) >= 1000.0) {
        ++unit;
        scaled = value / unit->size;
        const double f = std::pow(10.0, unit->digits);
        rounded = std::round(scaled * f) / f;
    }
    QString number = loc.toString(rounded, 'f', unit->digits);
    // Drop trailing zeros of the fraction ("1.0 MB" is "1 MB").
    if (unit->digits > 0) {
        const QString zero = loc.zeroDigit();
        while (number.endsWith(zero))
            number.chop(zero.size());
        if (number.endsWith(loc.decimalPoint()))
            number.chop(loc.decimalPoint().size());
    }
    return number + QLatin1Char(' ') + QLatin1String(unit->name);
}

QString formatDate(const QDateTime& when)
{
    if (!when.isValid())
        return {};
    const QDate d = when.toLocalTime().date();
    return QStringLiteral("%1年%2月%3日").arg(d.year()).arg(d.month()).arg(d.day());
}

QString formatDateTime(const QDateTime& when)
{
    if (!when.isValid())
        return {};
    return formatDate(when) + QLatin1Char(' ') + when.toLocalTime().time().toString(QStringLiteral("HH:mm:ss"));
}

namespace {

// Our words for each certificate problem the TLS layer names.
QString certificateProblemWords(QSslError::SslError kind)
{
    switch (kind) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
        return QStringLiteral("找不到签发该证书的机构证书");
    case QSslError::UnableToDecryptCertificateSignature:
    case QSslError::UnableToDecodeIssuerPublicKey:
    case QSslError::CertificateSignatureFailed:
        return QStringLiteral("证书的签名无效");
    case QSslError::CertificateNotYetValid:
        return QStringLiteral("证书尚未生效");
    case QSslError::CertificateExpired:
        return QStringLiteral("证书已过期");
    case QSslError::InvalidNotBeforeField:
    case QSslError::InvalidNotAfterField:
        return QStringLiteral("证书的有效期无效");
    case QSslError::SelfSignedCertificate:
        return QStringLiteral("证书是自签名的，不受信任");
    case QSslError::SelfSignedCertificateInChain:
        return QStringLiteral("证书链的根证书是自签名的，不受信任");
    case QSslError::UnableToVerifyFirstCertificate:
        return QStringLiteral("无法验证服务器的证书");
    case QSslError::CertificateRevoked:
        return QStringLiteral("证书已被吊销");
    case QSslError::InvalidCaCertificate:
        return QStringLiteral("签发机构的证书无效");
    case QSslError::PathLengthExceeded:
        return QStringLiteral("证书链过长");
    case QSslError::InvalidPurpose:
    case QSslError::CertificateRejected:
        return QStringLiteral("证书不能用于此用途");
    case QSslError::CertificateUntrusted:
        return QStringLiteral("证书不受信任");
    case QSslError::SubjectIssuerMismatch:
    case QSslError::AuthorityIssuerSerialNumberMismatch:
        return QStringLiteral("证书与其签发机构不符");
    case QSslError::NoPeerCertificate:
        return QStringLiteral("服务器没有出示证书");
    case QSslError::HostNameMismatch:
        return QStringLiteral("证书上的名称与服务器地址不符");
    case QSslError::NoSslSupport:
        return QStringLiteral("本机不支持安全连接");
    case QSslError::CertificateBlacklisted:
        return QStringLiteral("证书已被列入黑名单");
    case QSslError::CertificateStatusUnknown:
    case QSslError::OcspNoResponseFound:
    case QSslError::OcspMalformedRequest:
    case QSslError::OcspMalformedResponse:
    case QSslError::OcspInternalError:
    case QSslError::OcspTryLater:
    case QSslError::OcspSigRequred:
    case QSslError::OcspUnauthorized:
    case QSslError::OcspResponseCannotBeTrusted:
    case QSslError::OcspResponseCertIdUnknown:
    case QSslError::OcspResponseExpired:
    case QSslError::OcspStatusUnknown:
        return QStringLiteral("无法确认证书是否仍然有效");
    case QSslError::NoError:
    case QSslError::UnspecifiedError:
        break;
    }
    return {};
}

// The certificate problems the TLS layer's text names, in our words and in its order. Its
// words are matched as the layer itself writes them (in whatever language it speaks), the
// longest first, so that one problem's text inside another's is not taken twice. A text the
// layer gives several problems, or one it gives an unknown problem ("Unknown error"), names none.
QStringList certificateProblems(QString detail)
{
    struct Known {
        QString system;
        QString ours;
    };
    static const std::vector<Known> known = [] {
        QHash<QString, int> uses;
        for (int kind = QSslError::UnspecifiedError; kind <= QSslError::OcspStatusUnknown; ++kind)
            ++uses[QSslError(QSslError::SslError(kind)).errorString()];
        ++uses[QSslError(QSslError::UnspecifiedError).errorString()]; // never a problem of its own
        std::vector<Known> out;
        for (int kind = QSslError::UnableToGetIssuerCertificate; kind <= QSslError::OcspStatusUnknown; ++kind) {
            const auto k = QSslError::SslError(kind);
            const QString system = QSslError(k).errorString();
            if (!system.isEmpty() && uses.value(system) == 1 && !certificateProblemWords(k).isEmpty())
                out.push_back({system, certificateProblemWords(k)});
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const Known& a, const Known& b) { return a.system.size() > b.system.size(); });
        return out;
    }();
    std::vector<std::pair<qsizetype, QString>> found;
    for (const Known& k : known) {
        const qsizetype at = detail.indexOf(k.system);
        if (at < 0)
            continue;
        detail.replace(k.system, QString(k.system.size(), QLatin1Char(' '))); // keeps the others' places
        if (std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.second == k.ours; }))
            found.emplace_back(at, k.ours);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList out;
    for (const auto& f : found)
        out.append(f.second);
    return out;
}

// A handshake that failed with no certificate to blame, by the TLS library's words for it.
QString handshakeProblem(const QString& detail)
{
    const auto has = [&detail](const char* words) { return detail.contains(QLatin1String(words), Qt::CaseInsensitive); };
    // The server's first bytes are no TLS record: an HTTP answer, say.
    if (has("wrong version number") || has("packet length too long"))
        return notTlsText();
    if (has("unexpected eof"))
        return QStringLiteral("服务器在安全连接建立前关闭了连接");
    if (has("protocol version") || has("unsupported protocol") || has("no protocols available"))
        return QStringLiteral("服务器与本机没有共同支持的 TLS 版本");
    if (has("certificate required"))
        return QStringLiteral("服务器要求客户端证书");
    if (has("handshake failure") || has("no shared cipher"))
        return QStringLiteral("服务器拒绝了握手（可能没有共同支持的加密方式）");
    return {};
}

// What the system's text adds to the label, in our words: the certificate's problems, the host
// that was not found, the address whose transfer failed. Empty when it adds nothing we can say.
QString systemDetailInWords(int code, const QString& detail)
{
    if (detail.isEmpty())
        return {};
    if (code == 6) { // SslHandshakeFailedError
        const QStringList problems = certificateProblems(detail);
        return problems.isEmpty() ? handshakeProblem(detail) : problems.join(QStringLiteral("；"));
    }
    if (code == 3) { // HostNotFoundError: "Host api.example.com not found"
        static const QRegularExpression host(QStringLiteral("^Host (\\S+) not found"));
        return host.match(detail).captured(1);
    }
    if (code >= 201) { // content, protocol and server errors: "Error transferring <address> - server replied: …"
        static const QRegularExpression transfer(QStringLiteral("^Error transferring (.+) - server replied"));
        return transfer.match(detail).captured(1);
    }
    return {};
}

} // namespace

QString certificateProblemText(int sslErrorKind)
{
    return certificateProblemWords(QSslError::SslError(sslErrorKind));
}

QString notTlsText()
{
    return QStringLiteral("服务器的应答不是 TLS（可能是普通 HTTP 端口）");
}

QString networkErrorLabel(int code)
{
    // The numbers are QNetworkReply::NetworkError's.
    switch (code) {
    case 1: // ConnectionRefusedError
        return QStringLiteral("无法连接到服务器（连接被拒绝）");
    case 2: // RemoteHostClosedError
        return QStringLiteral("服务器关闭了连接");
    case 3: // HostNotFoundError
        return QStringLiteral("找不到服务器");
    case 4: // TimeoutError
        return QStringLiteral("请求超时");
    case 5: // OperationCanceledError
        return QStringLiteral("请求已取消");
    case 6: // SslHandshakeFailedError
        return QStringLiteral("安全连接（TLS）失败");
    case 7: // TemporaryNetworkFailureError
    case 8: // NetworkSessionFailedError
    case 9: // BackgroundRequestNotAllowedError
    case 99: // UnknownNetworkError
        return QStringLiteral("网络连接失败");
    case 10: // TooManyRedirectsError
    case 11: // InsecureRedirectError
        return QStringLiteral("服务器的重定向无法跟随");
    case 101: // ProxyConnectionRefusedError
    case 102: // ProxyConnectionClosedError
    case 103: // ProxyNotFoundError
    case 104: // ProxyTimeoutError
    case 105: // ProxyAuthenticationRequiredError
    case 199: // UnknownProxyError
        return QStringLiteral("代理服务器连接失败");
    case 201: // ContentAccessDenied
    case 202: // ContentOperationNotPermittedError
        return QStringLiteral("服务器拒绝了访问");
    case 203: // ContentNotFoundError
    case 207: // ContentGoneError
        return QStringLiteral("服务器上找不到该内容");
    case 204: // AuthenticationRequiredError
        return QStringLiteral("服务器要求身份验证");
    case 205: // ContentReSendError
    case 206: // ContentConflictError
    case 299: // UnknownContentError
        return QStringLiteral("服务器拒绝了请求");
    case 301: // ProtocolUnknownError
    case 302: // ProtocolInvalidOperationError
    case 399: // ProtocolFailure
        return QStringLiteral("与服务器的通信出错");
    case 401: // InternalServerError
    case 402: // OperationNotImplementedError
    case 403: // ServiceUnavailableError
    case 499: // UnknownServerError
        return QStringLiteral("服务器出错");
    default:
        return {};
    }
}

QString networkErrorText(int code, const QString& detail)
{
    QString label = networkErrorLabel(code);
    // A refusing proxy is reported by some paths as a plain network failure.
    if ((code == 7 || code == 8 || code == 99) && detail.contains(QLatin1String("proxy"), Qt::CaseInsensitive))
        label = networkErrorLabel(101);
    const bool ownWords = !detail.isEmpty() && detail.at(0).script() == QChar::Script_Han;
    if (ownWords)
        return detail;
    if (label.isEmpty())
        label = QStringLiteral("网络请求失败");
    // The system's own text never reaches the window: what it adds is said in our words.
    const QString more = systemDetailInWords(code, detail);
    return more.isEmpty() ? label : label + QStringLiteral("：") + more;
}

} // namespace tegu::text
