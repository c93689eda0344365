/*
 * Puts page load and certificate errors of the web engine into the application's own words.
 * pageLoadFailureText goes by the error's domain first and by its number second. For numbers that
 * the proxy can cause, it first asks a short memory of unreachable sites, which
 * rememberUnreachable fills and unreachableLately reads. Both sides build their key with siteKey,
 * so an entry is found only if host and port agree. The memory is shared by the whole process and
 * does its own locking.
 */
#include "web/page_load_failure.h"

#include "platform/text.h"
#include "web/expiring_keys.h"

#include <QDateTime>
#include <QSslError>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QWebEngineLoadingInfo>

namespace tegu {

namespace {

// The engine's network error numbers (net::Error) that are said here.
enum EngineError {
    kTimedOut = -7,
    kConnectionClosed = -100,
    kConnectionReset = -101,
    kConnectionRefused = -102,
    kConnectionAborted = -103,
    kConnectionFailed = -104,
    kNameNotResolved = -105,
    kInternetDisconnected = -106,
    kSslProtocolError = -107,
    kAddressUnreachable = -109,
    kClientCertificateNeeded = -110,
    kTunnelConnectionFailed = -111,
    kSslVersionOrCipherMismatch = -113,
    kConnectionTimedOut = -118,
    kProxyConnectionFailed = -130,
    kNameResolutionFailed = -137,
    kEmptyResponse = -324,
};

// Our words for a certificate error of the engine (its numbers are net::Error's too); the
// certificate itself, where known, tells a self-signed one and an expired one.
QString certificateWords(int code, const QList<QSslCertificate>& chain)
{
    // Stays in place for every code the switch does not list.
    QSslError::SslError kind = QSslError::CertificateUntrusted;
    switch (code) {
    case QWebEngineCertificateError::CertificateCommonNameInvalid:
    case QWebEngineCertificateError::CertificateNonUniqueName:
    case QWebEngineCertificateError::CertificateNameConstraintViolation:
        kind = QSslError::HostNameMismatch;
        break;
    case QWebEngineCertificateError::CertificateDateInvalid:
        // The engine has one code for both date problems, so the site's own certificate, first in
        // the chain, decides: a start date of tomorrow means not yet valid, anything else expired.
        // An empty chain also reads as expired.
        kind = !chain.isEmpty() && chain.first().effectiveDate() > QDateTime::currentDateTimeUtc()
                   ? QSslError::CertificateNotYetValid
                   : QSslError::CertificateExpired;
        break;
    case QWebEngineCertificateError::CertificateAuthorityInvalid:
        // A lone certificate that signed itself is called self-signed. A longer chain, or an empty
        // one, reads as a missing issuer; the size test also keeps first() off an empty list.
        kind = chain.size() == 1 && chain.first().isSelfSigned() ? QSslError::SelfSignedCertificate
                                                                 : QSslError::UnableToGetLocalIssuerCertificate;
        break;
    case QWebEngineCertificateError::CertificateNoRevocationMechanism:
    case QWebEngineCertificateError::CertificateUnableToCheckRevocation:
        kind = QSslError::CertificateStatusUnknown;
        break;
    case QWebEngineCertificateError::CertificateRevoked:
        kind = QSslError::CertificateRevoked;
        break;
    case QWebEngineCertificateError::CertificateWeakSignatureAlgorithm:
        kind = QSslError::CertificateSignatureFailed;
        break;
    case QWebEngineCertificateError::CertificateValidityTooLong:
        kind = QSslError::InvalidNotAfterField;
        break;
    default:
        break;
    }
    return text::certificateProblemText(kind);
}

QString tlsFailure(const QString& why)
{
    return text::networkErrorLabel(6) + QStringLiteral("：") + why;
}

// Sites the proxy could not reach lately, "host port", with why.
constexpr qint64 kUnreachableMemoryMs = 10000;
constexpr qsizetype kMaxUnreachable = 256;
ExpiringKeys& unreachable()
{
    // Built once at the first call, even when several threads arrive together.
    static ExpiringKeys sites(kUnreachableMemoryMs, kMaxUnreachable);
    return sites;
}

QString siteKey(QString host, int port)
{
    // Brings the spellings of a host together: "[::1]" with port 443 becomes "::1 443", the same
    // key as "::1" gives. QUrl::host() returns IPv6 addresses without brackets, so an entry stored
    // with them would otherwise be missed.
    host = host.toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return host + QLatin1Char(' ') + QString::number(port);
}

} // namespace

QString certificateErrorWords(const QWebEngineCertificateError& error)
{
    // The chain is at hand here, so self-signed and not yet valid certificates can be told apart,
    // which the bare code in a loading info does not allow.
    return certificateWords(error.type(), error.certificateChain());
}

QString pageLoadFailureText(const QWebEngineLoadingInfo& info, const QString& refusedCertificate)
{
    const QUrl url = info.url();
    const int code = info.errorCode();
    // The words saved when the certificate was refused are more exact. The fallback has no chain,
    // so a self-signed certificate would read as a missing issuer.
    if (info.errorDomain() == QWebEngineLoadingInfo::CertificateErrorDomain)
        return tlsFailure(refusedCertificate.isEmpty() ? certificateWords(code, {}) : refusedCertificate);
    if (info.errorDomain() == QWebEngineLoadingInfo::DnsErrorDomain)
        return text::networkErrorLabel(3) + QStringLiteral("：") + url.host();
    if (info.errorDomain() != QWebEngineLoadingInfo::ConnectionErrorDomain)
        return {};
    // What the proxy found, where it is the one that could not reach the site: the engine then
    // sees only its refused tunnel or a connection closed without an answer.
    const bool proxyFailure = code == kTunnelConnectionFailed || code == kConnectionReset || code == kConnectionClosed ||
                              code == kConnectionAborted || code == kEmptyResponse;
    // The key needs a real port, so the scheme's default fills in: https without a port gives 443,
    // while an explicit 8080 stays 8080.
    const int port = url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    // Asked before the switch, whose words for these codes are more general. A failed tunnel
    // within ten seconds of the proxy's report returns the proxy's reason; later it falls through
    // to the general sentence below. A refused connection (-102) skips the lookup.
    if (const QString why = proxyFailure ? web_egress::unreachableLately(url.host(), port) : QString(); !why.isEmpty())
        return why;
    switch (code) {
    case kConnectionRefused:
        return text::networkErrorLabel(1);
    case kConnectionClosed:
    case kConnectionReset:
    case kConnectionAborted:
    case kEmptyResponse:
        return text::networkErrorLabel(2);
    case kNameNotResolved:
    case kNameResolutionFailed:
        return text::networkErrorLabel(3) + QStringLiteral("：") + url.host();
    case kTimedOut:
    case kConnectionTimedOut:
        return text::networkErrorLabel(4);
    case kSslProtocolError:
        return tlsFailure(text::notTlsText());
    case kSslVersionOrCipherMismatch:
        return tlsFailure(QStringLiteral("服务器与本机没有共同支持的 TLS 版本或加密方式"));
    case kClientCertificateNeeded:
        return tlsFailure(QStringLiteral("服务器要求客户端证书"));
    case kConnectionFailed:
    case kInternetDisconnected:
    case kAddressUnreachable:
        return text::networkErrorLabel(7);
    case kTunnelConnectionFailed:
    case kProxyConnectionFailed:
        return QStringLiteral("无法连接到服务器");
    // An empty text tells the caller that only the failure itself is known.
    default:
        return {};
    }
}

namespace web_egress {

void rememberUnreachable(const QString& host, int port, const QString& why)
{
    // A repeated failure of the same site replaces the reason and starts its ten seconds again.
    unreachable().remember(siteKey(host, port), why);
}

QString unreachableLately(const QString& host, int port)
{
    // Reading neither removes the entry nor extends its time.
    return unreachable().textOf(siteKey(host, port));
}

} // namespace web_egress

} // namespace tegu
