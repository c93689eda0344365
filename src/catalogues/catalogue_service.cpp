/*
 * Runs a catalogue refresh for its subclasses, and stores and dates their cached bytes. The answer
 * goes to a worker, where the subclass's work decodes it, then back to the main thread, where the
 * function that work returned changes the members. m_isLoading is held over that whole path.
 */
#include "catalogues/catalogue_service.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/user_defaults.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>

namespace tegu {

CatalogueService::CatalogueService(UserDefaults& store, QString tag, QObject* parent)
    : QObject(parent), m_store(store), m_tag(std::move(tag)), m_network(new QNetworkAccessManager(this))
{
}

void CatalogueService::refresh(const QString& address, std::function<void(bool)> completion, Work work)
{
    if (m_isLoading) {
        // Called without a test for emptiness, here and below, so callers must pass a real
        // function.
        completion(false);
        return;
    }
    m_isLoading = true;
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        logLine(m_tag + QStringLiteral("Invalid API URL"));
        m_isLoading = false;
        completion(false);
        return;
    }
    // Holds a raw pointer to the service, so it may run only where the service is known to exist:
    // in the download callback, which is guarded by its context, or behind the check of self.
    auto finish = [this](std::function<void(bool)> completion, std::function<void()> apply) {
        if (apply)
            apply();
        completion(bool(apply));
        // A refresh started from inside the completion is therefore answered false, whereas the
        // invalid address path above clears the flag first and allows one.
        m_isLoading = false;
    };
    catalogues::downloadCatalogue(
        m_network, url, this,
        [this, finish, completion = std::move(completion), work = std::move(work)](catalogues::DownloadOutcome outcome) {
            if (outcome.transportFailed) {
                logLine(m_tag + QStringLiteral("Failed to fetch data: ") + escapedForLog(redactText(outcome.errorText)));
                finish(completion, {});
                return;
            }
            // Decoding a catalogue of several megabytes stays off the main thread.
            QPointer<CatalogueService> self(this);
            runInBackground([self, finish, completion, work, outcome = std::move(outcome)] {
                // The service may be gone by now, so work must leave its members to the function
                // it returns.
                std::function<void()> apply = work(outcome);
                // The pointer is only read on the main thread, where the service lives.
                postToMain([self, finish, completion, apply] {
                    if (self)
                        finish(completion, apply);
                });
            });
        });
}

void CatalogueService::logCacheTime(const QString& timestampKey) const
{
    if (auto date = m_store.date(timestampKey))
        logLine(m_tag + QStringLiteral("Loaded cached data from ") + catalogues::cacheDateText(*date));
}

void CatalogueService::storeCache(const QString& key, const QString& timestampKey, const QByteArray& bytes)
{
    m_store.setData(key, bytes);
    m_store.setDate(timestampKey, QDateTime::currentDateTimeUtc());
}

} // namespace tegu
