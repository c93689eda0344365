/*
 * Performs one GET and folds its ending into a single DownloadOutcome. A progress handler aborts
 * an oversized answer, and the finished handler, which also follows an abort, is the one place
 * that builds the outcome and calls done.
 */
#include "catalogues/catalogue_download.h"
#include "platform/text.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <memory>

namespace tegu::catalogues {

void downloadCatalogue(QNetworkAccessManager* manager, const QUrl& url, QObject* context,
                       std::function<void(DownloadOutcome)> done)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(kCatalogueDeadlineMs);
    QNetworkReply* reply = manager->get(request);
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64) {
        // The cap is 64 << 20 = 67108864 bytes; exactly that many still pass.
        if (received > kMaxCatalogueBytes && !*tooLarge) {
            *tooLarge = true;
            // abort() emits finished, so the flag must be set before it or the size error would go
            // unreported.
            reply->abort();
        }
    });
    QPointer<QObject> guard(context);
    // The reply, not context, is the receiver, so it is still released when context has gone.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, tooLarge, guard, done = std::move(done)] {
        reply->deleteLater();
        if (!guard)
            return;
        DownloadOutcome outcome;
        // An answer such as 404 also sets the reply's error but carries a status, so it reaches
        // the caller as a status with its body.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (*tooLarge) {
            outcome.transportFailed = true;
            outcome.errorText = QStringLiteral("the catalogue is larger than %1 bytes").arg(kMaxCatalogueBytes);
        } else if (!status.isValid()) {
            outcome.transportFailed = true;
            outcome.errorText = text::networkErrorText(reply->error(), reply->errorString());
        } else {
            outcome.status = status.toInt();
            outcome.body = reply->readAll();
        }
        done(std::move(outcome));
    });
}

QString cacheDateText(const QDateTime& date)
{
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

} // namespace tegu::catalogues
