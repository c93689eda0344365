#pragma once
// Agents of the agent catalogue and the user's own agents (agents.json, custom_agents.json).

#include "platform/result.h"

#include <QHashFunctions>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tegu {

struct SubAgentConfig {
    bool isSubAgent = false;
    QStringList disabledTools; // built-in tool ids a sub-agent does not get
    qint64 contextCount = 10;

    static Result<SubAgentConfig, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const SubAgentConfig&) const = default;
};

// Agents have no identifier: they are told apart by equality over all fields.
struct Agent {
    QString title;
    QString prompt;
    std::optional<QString> description;
    std::optional<SubAgentConfig> subAgentConfig;

    bool isSubAgent() const { return subAgentConfig && subAgentConfig->isSubAgent; }

    static Result<Agent, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const Agent&) const = default;
};

struct AgentGroup {
    QString groupName;
    QList<Agent> list;

    static Result<AgentGroup, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const AgentGroup&) const = default;
};

size_t qHash(const SubAgentConfig& c, size_t seed = 0);
size_t qHash(const Agent& a, size_t seed = 0);
size_t qHash(const AgentGroup& g, size_t seed = 0);

} // namespace tegu
