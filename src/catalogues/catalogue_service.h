#pragma once
// What the two downloaded catalogues share: a local copy in the defaults store, and a
// refresh of which only one runs at a time.

#include <QObject>
#include <QString>
#include <functional>

#include "catalogues/catalogue_download.h"

class QNetworkAccessManager;

namespace tegu {

class UserDefaults;

class CatalogueService : public QObject {
public:
    bool isLoading() const { return m_isLoading; }
    bool hasCachedData() const { return m_hasCachedData; }

protected:
    CatalogueService(UserDefaults& store, QString tag, QObject* parent);

    // Runs on a worker thread with the answer: prints its own failure lines and returns the
    // step that takes the result in on the main thread, or nothing when it failed.
    using Work = std::function<std::function<void()>(const catalogues::DownloadOutcome&)>;

    // Guards against a second download and an invalid address (both answer false at once),
    // downloads, runs `work` off the main thread, then on the main thread applies its result,
    // calls the completion and only then clears isLoading.
    void refresh(const QString& address, std::function<void(bool)> completion, Work work);
    // Prints when the cache was written, when the store holds that time.
    void logCacheTime(const QString& timestampKey) const;
    void storeCache(const QString& key, const QString& timestampKey, const QByteArray& bytes);

    UserDefaults& m_store;
    const QString m_tag;
    bool m_hasCachedData = false;

private:
    QNetworkAccessManager* m_network;
    bool m_isLoading = false;
};

} // namespace tegu
