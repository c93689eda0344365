#pragma once
// The maker's catalogue of API-key providers, and the API key the user obtained per provider.

#include "catalogues/catalogue_service.h"
#include "platform/result.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <optional>

namespace tegu {

struct AuthProviderInfo {
    QString id;
    QString name;
    QString login;
    QString apikeys;
    QStringList models;
    QString openaiApiPrefix; // "openai-api-prefix"

    static Result<AuthProviderInfo, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
};

class AuthProviderService : public CatalogueService {
public:
    static inline const QString cacheKey = QStringLiteral("AuthProviderCache");
    static inline const QString cacheTimestampKey = QStringLiteral("AuthProviderCacheTimestamp");
    static inline const QString apiKeysPrefix = QStringLiteral("AuthProvider_APIKey_");

    static AuthProviderService& shared();
    explicit AuthProviderService(UserDefaults& store, QObject* parent = nullptr);

    QString apiURL() const;
    const QList<AuthProviderInfo>& providers() const { return m_providers; }

    void loadCachedData();
    void saveCachedData();
    void fetchProviders(std::function<void(bool)> completion);

    void saveAPIKey(const QString& apiKey, const QString& providerId);
    std::optional<QString> getAPIKey(const QString& providerId) const;
    void deleteAPIKey(const QString& providerId);
    // At most 8 characters of a key are shown: "sk-a****wxyz"; a short key is all asterisks.
    static QString maskAPIKey(const QString& apiKey);

    // The document: an array of providers; any bad element fails it whole. A provider whose
    // API prefix is neither https nor loopback is left out with a diagnostic line, since the
    // user's key would later travel there.
    static Result<QList<AuthProviderInfo>, QString> decodeCatalogue(const QByteArray& body);

private:
    QList<AuthProviderInfo> m_providers;
};

} // namespace tegu
