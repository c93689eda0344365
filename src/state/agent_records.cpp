/*
 * Turns agent records into JSON and back, and hashes them. Each fromJson() asks one reader for its
 * fields in turn and looks at ok() once at the end, so a failed read returns the error and the
 * partly filled record is dropped. A new field has to go into fromJson() and toJson() under the
 * same key, or it is lost on a save and reload. The hashes cover the fields that the defaulted
 * equality compares, so equal records hash alike.
 */
#include "state/agent_records.h"

#include "state/json_codec.h"

namespace tegu {

Result<SubAgentConfig, QString> SubAgentConfig::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("SubAgentConfig"));
    SubAgentConfig c;
    c.isSubAgent = r.boolean("isSubAgent");
    c.disabledTools = r.stringList("disabledTools");
    c.contextCount = r.integer("contextCount");
    if (!r.ok())
        return makeErr(r.error());
    return c;
}

QJsonObject SubAgentConfig::toJson() const
{
    json::Writer w(QStringLiteral("SubAgentConfig"));
    w.put("isSubAgent", isSubAgent);
    w.put("disabledTools", disabledTools);
    w.putInteger("contextCount", contextCount);
    return w.take();
}

Result<Agent, QString> Agent::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("Agent"));
    Agent a;
    a.title = r.string("title");
    a.prompt = r.string("prompt");
    a.description = r.optString("description");
    a.subAgentConfig = r.optRecord<SubAgentConfig>("subAgentConfig");
    if (!r.ok())
        return makeErr(r.error());
    return a;
}

QJsonObject Agent::toJson() const
{
    json::Writer w(QStringLiteral("Agent"));
    w.put("title", title);
    w.put("prompt", prompt);
    w.put("description", description);
    w.putRecord("subAgentConfig", subAgentConfig);
    return w.take();
}

Result<AgentGroup, QString> AgentGroup::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("AgentGroup"));
    AgentGroup g;
    g.groupName = r.string("groupName");
    g.list = r.recordList<Agent>("list");
    if (!r.ok())
        return makeErr(r.error());
    return g;
}

QJsonObject AgentGroup::toJson() const
{
    json::Writer w(QStringLiteral("AgentGroup"));
    w.put("groupName", groupName);
    w.putRecordList("list", list);
    return w.take();
}

size_t qHash(const SubAgentConfig& c, size_t seed)
{
    return qHashMulti(seed, c.isSubAgent, c.disabledTools, c.contextCount);
}

size_t qHash(const Agent& a, size_t seed)
{
    // An absent optional hashes differently from a present empty one.
    seed = qHashMulti(seed, a.title, a.prompt, a.description.has_value(), a.description.value_or(QString()));
    seed = qHashMulti(seed, a.subAgentConfig.has_value());
    return a.subAgentConfig ? qHash(*a.subAgentConfig, seed) : seed;
}

size_t qHash(const AgentGroup& g, size_t seed)
{
    seed = qHash(g.groupName, seed);
    // Each result seeds the next step, so the order of the agents counts, as it does in equality:
    // [A, B] and [B, A] are different groups. With an empty list the name's hash is the result.
    for (const Agent& a : g.list)
        seed = qHash(a, seed);
    return seed;
}

} // namespace tegu
