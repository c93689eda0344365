#pragma once
// One GET of a catalogue document, with the bounds every reader of a peer keeps: a size
// cap and a total deadline. No headers of its own; redirects only to equally safe places.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <functional>

class QNetworkAccessManager;
class QObject;

namespace tegu::catalogues {

inline constexpr qint64 kMaxCatalogueBytes = 64ll << 20;
inline constexpr int kCatalogueDeadlineMs = 60'000;

struct DownloadOutcome {
    bool transportFailed = false; // no HTTP answer (or the answer broke a bound)
    QString errorText;            // the failure's description when transportFailed
    int status = -1;              // HTTP status; -1 when there was no HTTP answer
    QByteArray body;
};

// `done` runs once on the main thread, unless `context` is gone by then.
void downloadCatalogue(QNetworkAccessManager* manager, const QUrl& url, QObject* context,
                       std::function<void(DownloadOutcome)> done);

// "2026-12-12 23:40:00 +0000": how the services print the time of a cache.
QString cacheDateText(const QDateTime& date);

} // namespace tegu::catalogues
