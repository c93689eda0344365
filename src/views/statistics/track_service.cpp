/*
 * Sends usage events as GET requests and limits the daily one to a single answered ping per
 * calendar day. trackUV decides whether today's ping is due from the analytics setting, the
 * address and the stored date, then passes it to track, which builds the query and starts the
 * request. The outcome comes back through the completion, and only there does trackUV store the
 * date. A refusal calls the completion before track returns, while a sent request calls it later
 * from the event loop, so callers must cope with both.
 */
#include "views/statistics/track_service.h"

#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[TrackService] ");
constexpr int kTimeoutMs = 5000;

ErrorInfo trackError(int code, const QString& text) { return {TrackService::errorDomain, code, text}; }

std::optional<QString>& baseURLOverride()
{
    // One value for the whole process, made at first use and changed without a lock.
    static std::optional<QString> address;
    return address;
}

} // namespace

TrackService::TrackService(AppState& state, UserDefaults& store, QString baseURL, std::shared_ptr<Clock> clock,
                           QTimeZone timeZone, QObject* parent)
    : QObject(parent), m_state(state), m_store(store), m_baseURL(std::move(baseURL)), m_clock(std::move(clock)),
      m_timeZone(std::move(timeZone))
{
}

QString TrackService::buildBaseURL()
{
    // An override that holds an empty string still wins over the build's address, because value_or
    // looks only at whether the optional is set.
    return baseURLOverride().value_or(QStringLiteral(TEGU_USAGE_PING_URL));
}

void TrackService::overrideBuildBaseURL(std::optional<QString> address) { baseURLOverride() = std::move(address); }

QString TrackService::applicationVersion()
{
    const QString version = QStringLiteral(TEGU_APP_VERSION);
    return version.isEmpty() ? QStringLiteral("unknown") : version;
}

QDateTime TrackService::startOfToday() const
{
    // The moment is moved to m_timeZone before its date is taken: 23:30 UTC on 1 May is 07:30 on 2
    // May at UTC+8, which gives the start of 2 May. startOfDay also copes with zones whose clock
    // change skips midnight.
    return m_clock->now().toTimeZone(m_timeZone).date().startOfDay(m_timeZone);
}

void TrackService::trackUV()
{
    if (!m_state.anonymousAnalyticsEnabled()) {
        logLine(kTag + QStringLiteral("匿名分析已禁用，跳过 UV 埋点"));
        return;
    }
    if (m_baseURL.isEmpty()) {
        logLine(kTag + QStringLiteral("未配置埋点地址，不发送 UV 埋点"));
        return;
    }
    // Taken once and captured below, so a ping sent just before midnight and answered after it
    // counts for the day it was sent.
    const QDateTime today = startOfToday();
    // A value of another kind reads as none: not sent today.
    if (const auto last = m_store.date(lastUVTrackDateKey);
        last && last->toTimeZone(m_timeZone).date().startOfDay(m_timeZone) == today) {
        logLine(kTag + QStringLiteral("今天已发送过 UV 埋点，跳过"));
        return;
    }
    QPointer<TrackService> self(this);
    track(QStringLiteral("uv"), std::nullopt, [self, today](const VoidResult<ErrorInfo>& result) {
        // Only an answered ping counts for the day; a failed one is tried again at the next start.
        if (!self || !result.isOk())
            return;
        self->m_store.setDate(lastUVTrackDateKey, today);
        logLine(kTag + QStringLiteral("UV 埋点发送成功"));
    });
}

void TrackService::track(const QString& type, const std::optional<QMap<QString, QString>>& params,
                         Completion completion)
{
    // For refusals only: it holds completion by reference, and completion is moved into the
    // finished handler once the request is sent.
    const auto finish = [&completion](VoidResult<ErrorInfo> result) {
        if (completion)
            completion(std::move(result));
    };
    // The "uv" type passes here because trackUV has already checked the setting.
    if (type != QStringLiteral("uv") && !m_state.anonymousAnalyticsEnabled()) {
        logLine(kTag + QStringLiteral("匿名分析已禁用，跳过埋点: ") + type);
        finish(makeErr(trackError(-2, QStringLiteral("匿名分析已禁用"))));
        return;
    }
    // Strict mode makes a malformed address invalid instead of repairing it. Scheme and host are
    // tested as well because a relative text such as "ping/uv" is still a valid QUrl.
    QUrl url(m_baseURL, QUrl::StrictMode);
    if (m_baseURL.isEmpty() || !url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        finish(makeErr(trackError(-1, QStringLiteral("无效的 URL"))));
        return;
    }
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("APIVersion"), apiVersion);
    query.addQueryItem(QStringLiteral("type"), type);
    query.addQueryItem(QStringLiteral("version"), applicationVersion());
    if (params)
        for (auto it = params->cbegin(); it != params->cend(); ++it)
            query.addQueryItem(it.key(), it.value());
    // This replaces a query that the base address may already carry.
    url.setQuery(query);

    QNetworkRequest request(url);
    request.setTransferTimeout(kTimeoutMs);
    // Nothing but the query identifies the sender: no cookies either way, a plain agent.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("TEGU"));
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkReply* reply = m_network->get(request);
    // The answer is never read; its bytes are dropped as they come.
    connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->skip(reply->bytesAvailable()); });
    // With the service as context, the handler is dropped if the service is destroyed first.
    connect(reply, &QNetworkReply::finished, this, [reply, completion = std::move(completion)] {
        // The reply is still emitting its signal here, so it may only be deleted later.
        reply->deleteLater();
        // Without an HTTP answer the attribute is unset and reads as 0. A timeout before the
        // headers therefore takes the first branch and keeps Qt's error, while a 404, which Qt
        // also flags as an error, takes the second and is reported as status 404.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        std::optional<ErrorInfo> failure;
        if (reply->error() != QNetworkReply::NoError && status == 0)
            failure = ErrorInfo{QStringLiteral("QNetworkReply"), int(reply->error()), reply->errorString()};
        else if (status < 200 || status > 299)
            failure = ErrorInfo{errorDomain, status, QStringLiteral("HTTP ") + QString::number(status)};
        if (failure)
            logLine(kTag + QStringLiteral("埋点发送失败: ") + escapedForLog(failure->text));
        if (completion)
            completion(failure ? VoidResult<ErrorInfo>(makeErr(*failure)) : VoidResult<ErrorInfo>(Unit{}));
    });
}

} // namespace tegu
