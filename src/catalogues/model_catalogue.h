#pragma once
// The public model catalogue: the downloaded form, its conversion into chat and embedding
// providers, and the converted records that the pickers show and the cache keeps.

#include "platform/result.h"

#include <QJsonObject>
#include <QMetaType>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace tegu {

struct ModelsDevModel {
    QString id;
    QString name;
    std::optional<QStringList> inputModalities;
    std::optional<QStringList> outputModalities;
    std::optional<qint64> contextLimit;
    std::optional<qint64> outputLimit;
    std::optional<bool> tool_call;
    std::optional<bool> reasoning;

    static Result<ModelsDevModel, QString> fromJson(const QJsonValue& value);
};

struct ModelsDevProvider {
    QString id;
    QString name;
    std::optional<QString> api;
    std::optional<QString> npm;
    QList<ModelsDevModel> models;
};

struct ChatModelInfo {
    QString id;
    QString name;
    QStringList supports;
    std::optional<bool> tool_call;
    std::optional<bool> reasoning;
    std::optional<qint64> contextLength;

    static Result<ChatModelInfo, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
};

struct EmbeddingModelInfo {
    QString id;
    QString name;

    static Result<EmbeddingModelInfo, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
};

struct ChatModelProvider {
    QString id;
    QString name;
    bool isOpenAICompatible = true;
    QString apiEndpoint;
    QList<ChatModelInfo> models;

    static Result<ChatModelProvider, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
};

struct EmbeddingModelProvider {
    QString id;
    QString name;
    bool isOpenAICompatible = true;
    QString apiEndpoint;
    QList<EmbeddingModelInfo> models;

    static Result<EmbeddingModelProvider, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
};

struct CachedProvidersData {
    QList<ChatModelProvider> chatProviders;
    QList<EmbeddingModelProvider> embeddingProviders;

    static Result<CachedProvidersData, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
};

namespace catalogues {

// The whole document: an object of providers. A provider or model that fails to decode is
// left out with one diagnostic line (the document is not ours; one bad entry must not
// block every refresh). Fails only when the root is not a JSON object.
Result<QList<ModelsDevProvider>, QString> decodeModelCatalogue(const QByteArray& body);

// Keeps the OpenAI-compatible providers with an accepted base address and splits their
// models into chat and embedding models.
std::pair<QList<ChatModelProvider>, QList<EmbeddingModelProvider>>
convertProviders(const QList<ModelsDevProvider>& providers);

// The provider's base address followed by `path`, with exactly one "/" between them.
QString composeEndpoint(const QString& api, const QString& path);

} // namespace catalogues
} // namespace tegu

// A catalogue choice travels in the user info of a notification.
Q_DECLARE_METATYPE(tegu::ChatModelProvider)
Q_DECLARE_METATYPE(tegu::ChatModelInfo)
