#pragma once
// The anonymous daily usage ping: at most one GET a calendar day, sent at start-up while the
// user allows anonymous analytics, carrying only the API version, the event type and the
// application's version in its query. The receiver's address is a build setting, empty by
// default: without one nothing leaves the machine.

#include "platform/clock.h"
#include "platform/result.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QTimeZone>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tegu {

class AppState;
class UserDefaults;

class TrackService : public QObject {
    Q_OBJECT
public:
    static inline const QString apiVersion = QStringLiteral("0.6.0");
    static inline const QString lastUVTrackDateKey = QStringLiteral("lastUVTrackDate");
    static inline const QString errorDomain = QStringLiteral("TrackService");

    using Completion = std::function<void(VoidResult<ErrorInfo>)>;

    // baseURL empty: the ping is never sent. The state and the store must outlive the service.
    TrackService(AppState& state, UserDefaults& store, QString baseURL, std::shared_ptr<Clock> clock = systemClock(),
                 QTimeZone timeZone = QTimeZone::systemTimeZone(), QObject* parent = nullptr);

    // The receiver this build names (empty unless the build sets one).
    static QString buildBaseURL();
    // Test support: the application's start-up sends to this address instead (a loopback
    // receiver of the test); an empty optional restores the build's.
    static void overrideBuildBaseURL(std::optional<QString> address);
    // The application's version as sent in the query.
    static QString applicationVersion();

    const QString& baseURL() const { return m_baseURL; }

    // The daily ping: sent when analytics are allowed, an address is set and no ping of today
    // has been answered; today's date is stored once the receiver answers with 2xx.
    void trackUV();
    // One event. completion (when given) runs exactly once: at once for a refusal, otherwise
    // when the request ends; a transport failure or an answer other than 2xx is a failure.
    void track(const QString& type, const std::optional<QMap<QString, QString>>& params = std::nullopt,
               Completion completion = {});

private:
    QDateTime startOfToday() const;

    AppState& m_state;
    UserDefaults& m_store;
    QString m_baseURL;
    std::shared_ptr<Clock> m_clock;
    QTimeZone m_timeZone;
    QNetworkAccessManager* m_network = nullptr; // made at the first request
};

} // namespace tegu
