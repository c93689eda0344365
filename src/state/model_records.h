#pragma once
// Configured chat models, the embedding model, local agents and model gateways.

#include "platform/result.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

namespace tegu {

struct AIModel {
    enum class ModelType { openai, asyncTask, custom };

    QUuid id;
    QString name;
    QString address; // full endpoint URL, used unchanged
    ModelType type = ModelType::openai;
    QString model;
    QString token;
    QStringList supports; // edited as a set: "text", "image"
    QStringList outputs;
    QString extraParams; // JSON object text merged into each request; empty for none
    bool tool_call = true;
    bool reasoning = false;
    bool isDefault = false;
    std::optional<qint64> contextLength;
    QString taskStatusApi;

    // Older stored models may lack the last five keys; four of them get defaults.
    static Result<AIModel, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    static QString rawValue(ModelType type); // "OpenAI", "异步任务", "Custom"
    static std::optional<ModelType> modelTypeFromRaw(const QString& raw);
    static QList<ModelType> allModelTypes();

    // Local agents are mirrored as models named "acp-<agent id>".
    static inline const QString acpPrefix = QStringLiteral("acp-");
    bool isACPModel() const { return name.startsWith(acpPrefix) || model.startsWith(acpPrefix); }

    bool operator==(const AIModel&) const = default;
};

struct EmbeddingModel {
    enum class ModelType { openai, custom };

    QUuid id;
    QString name;
    QString address;
    ModelType type = ModelType::openai;
    QString model;
    QString token;

    static Result<EmbeddingModel, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    static QString rawValue(ModelType type); // "OpenAI", "Custom"
    static std::optional<ModelType> modelTypeFromRaw(const QString& raw);
    static QList<ModelType> allModelTypes();

    bool operator==(const EmbeddingModel&) const = default;
};

struct ACPClient {
    QUuid id;
    QString clientName; // executable name or path
    QString args;       // one line; the launcher trims and splits it at blanks
    QMap<QString, QString> env; // added on top of the inherited environment
    QString type = QStringLiteral("stdio");

    static Result<ACPClient, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const ACPClient&) const = default;
};

struct ModelGateway {
    enum class OutputType { openai, anthropic };

    QUuid id;
    QString title;
    qint64 port = 0;
    OutputType outputType = OutputType::openai;
    QUuid modelId;
    bool isEnabled = false;

    static Result<ModelGateway, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    static QString rawValue(OutputType type); // "OpenAI", "Anthropic"
    static std::optional<OutputType> outputTypeFromRaw(const QString& raw);
    static QList<OutputType> allOutputTypes();

    bool operator==(const ModelGateway&) const = default;
};

} // namespace tegu
