/*
 * Resolves the updater's feed address, key and version, taking a process-wide override first and
 * falling back to the value compiled in through a macro. The overrides share one mutex, and the
 * getters return copies made under it, so a setter on another thread can't change a value while it
 * is being read. Deciding whether a URL may be fetched is separate and touches none of that state.
 */
#include "updater/update_settings.h"

#include <QHostAddress>
#include <QMutex>
#include <QSysInfo>

namespace tegu::update {

namespace {
struct Overrides {
    QMutex mutex;
    QString feed;
    QByteArray key;
    QString version;
};
Overrides& overrides()
{
    static Overrides o;
    return o;
}
} // namespace

QString feedAddress()
{
    QMutexLocker lock(&overrides().mutex);
    return overrides().feed.isEmpty() ? QStringLiteral(TEGU_UPDATE_FEED_URL) : overrides().feed;
}

QByteArray publicKey()
{
    QMutexLocker lock(&overrides().mutex);
    // An override is taken as raw bytes, while the compiled-in key is base64 text and is decoded
    // on the way out.
    if (!overrides().key.isEmpty())
        return overrides().key;
    return QByteArray::fromBase64(QByteArrayLiteral(TEGU_UPDATE_PUBLIC_KEY));
}

QString runningVersion()
{
    QMutexLocker lock(&overrides().mutex);
    return overrides().version.isEmpty() ? QStringLiteral(TEGU_APP_VERSION) : overrides().version;
}

QString websiteAddress() { return QStringLiteral(TEGU_WEBSITE_URL); }
QString feedbackAddress() { return QStringLiteral(TEGU_FEEDBACK_URL); }

QString processorTag()
{
#if defined(Q_PROCESSOR_ARM_64)
    return QStringLiteral("arm64");
#else
    return QStringLiteral("x64");
#endif
}

void setFeedAddress(const QString& address)
{
    QMutexLocker lock(&overrides().mutex);
    overrides().feed = address;
}

void setPublicKey(const QByteArray& key)
{
    QMutexLocker lock(&overrides().mutex);
    overrides().key = key;
}

void setRunningVersion(const QString& version)
{
    QMutexLocker lock(&overrides().mutex);
    overrides().version = version;
}

bool isAcceptedAddress(const QUrl& url)
{
#ifdef TEGU_UPDATER_LOOPBACK_HTTP
    return isAcceptedAddress(url, true);
#else
    return isAcceptedAddress(url, false);
#endif
}

bool isAcceptedAddress(const QUrl& url, bool loopbackHttp)
{
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http") || !loopbackHttp)
        return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost"))
        return true;
    // No name lookup happens here: a host that isn't a literal IP address leaves this null and is
    // refused, which is why localhost is matched by text above.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace tegu::update
