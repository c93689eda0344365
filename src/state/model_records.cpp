/*
 * Converts the configuration records to and from JSON objects. Each fromJson fills a
 * default-constructed record through a json::Reader, which remembers failures, so the reads run
 * straight through and r.ok() is asked once at the end; a failed read hands out the reader's error
 * text and no partial record. toJson writes the same keys through a json::Writer. Enumerations
 * travel as texts from the TEGU_RAW_VALUES tables, which serve both directions and the lists of
 * cases, so changing a text there cuts the link to records already stored with it.
 */
#include "state/model_records.h"

#include "state/enum_table.h"
#include "state/json_codec.h"

namespace tegu {

// --- AIModel ----------------------------------------------------------------------------

TEGU_RAW_VALUES(AIModel::ModelType, {openai, "OpenAI"}, {asyncTask, "异步任务"}, {custom, "Custom"});

// The table's text is what gets stored, not the enumerator's name: asyncTask is written as "异步任务".
QString AIModel::rawValue(ModelType type) { return rawValueOf(type); }
std::optional<AIModel::ModelType> AIModel::modelTypeFromRaw(const QString& raw) { return caseOfRaw<ModelType>(raw); }
QList<AIModel::ModelType> AIModel::allModelTypes() { return casesOf<ModelType>(); }

Result<AIModel, QString> AIModel::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("AIModel"));
    AIModel m;
    m.id = r.uuid("id");
    m.name = r.string("name");
    m.address = r.string("address");
    // The converter passed here turns the stored text back into a case, for example "Custom" into
    // ModelType::custom.
    m.type = r.enumeration<ModelType>("type", &AIModel::modelTypeFromRaw);
    m.model = r.string("model");
    m.token = r.string("token");
    m.supports = r.stringList("supports");
    m.outputs = r.stringList("outputs");
    m.extraParams = r.string("extraParams");
    // Keys added later: missing or null takes the default, a wrong type still fails.
    m.isDefault = r.booleanOr("isDefault", false);
    // These fallbacks repeat the member defaults in the header, true for tool_call and false for
    // reasoning; keep the two in step, or a stored model without the keys differs from one built
    // in code.
    m.tool_call = r.booleanOr("tool_call", true);
    m.reasoning = r.booleanOr("reasoning", false);
    // Stays optional instead of taking a stand-by number, so that a model without a length can be
    // told from one with a stored value.
    m.contextLength = r.optInteger("contextLength");
    m.taskStatusApi = r.stringOr("taskStatusApi", QString());
    // Asked after the last key, because a failure in any read above must reject the whole model; m
    // may be only partly filled here.
    if (!r.ok())
        return makeErr(r.error());
    return m;
}

QJsonObject AIModel::toJson() const
{
    json::Writer w(QStringLiteral("AIModel"));
    w.put("id", id);
    w.put("name", name);
    w.put("address", address);
    w.put("type", rawValue(type));
    w.put("model", model);
    w.put("token", token);
    w.put("supports", supports);
    w.put("outputs", outputs);
    w.put("extraParams", extraParams);
    w.put("tool_call", tool_call);
    w.put("reasoning", reasoning);
    w.put("isDefault", isDefault);
    w.putInteger("contextLength", contextLength);
    w.put("taskStatusApi", taskStatusApi);
    return w.take();
}

// --- EmbeddingModel ---------------------------------------------------------------------

TEGU_RAW_VALUES(EmbeddingModel::ModelType, {openai, "OpenAI"}, {custom, "Custom"});

QString EmbeddingModel::rawValue(ModelType type) { return rawValueOf(type); }
std::optional<EmbeddingModel::ModelType> EmbeddingModel::modelTypeFromRaw(const QString& raw)
{
    // Chat and embedding models have separate tables: "异步任务" names a chat model type but is not
    // listed for embedding models.
    return caseOfRaw<ModelType>(raw);
}
QList<EmbeddingModel::ModelType> EmbeddingModel::allModelTypes() { return casesOf<ModelType>(); }

Result<EmbeddingModel, QString> EmbeddingModel::fromJson(const QJsonValue& value)
{
    // These keys are read in the required form, without a default. A key added later needs an "Or"
    // or "opt" read, as in AIModel, or records stored before it stop loading.
    json::Reader r(value, QStringLiteral("EmbeddingModel"));
    EmbeddingModel m;
    m.id = r.uuid("id");
    m.name = r.string("name");
    m.address = r.string("address");
    m.type = r.enumeration<ModelType>("type", &EmbeddingModel::modelTypeFromRaw);
    m.model = r.string("model");
    m.token = r.string("token");
    if (!r.ok())
        return makeErr(r.error());
    return m;
}

QJsonObject EmbeddingModel::toJson() const
{
    json::Writer w(QStringLiteral("EmbeddingModel"));
    w.put("id", id);
    w.put("name", name);
    w.put("address", address);
    w.put("type", rawValue(type));
    w.put("model", model);
    w.put("token", token);
    return w.take();
}

// --- ACPClient --------------------------------------------------------------------------

Result<ACPClient, QString> ACPClient::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("ACPClient"));
    ACPClient c;
    c.id = r.uuid("id");
    c.clientName = r.string("clientName");
    c.args = r.string("args");
    c.env = r.stringMap("env");
    // Read like the other keys, so the "stdio" default of the struct holds only for clients built
    // in code.
    c.type = r.string("type");
    if (!r.ok())
        return makeErr(r.error());
    return c;
}

QJsonObject ACPClient::toJson() const
{
    json::Writer w(QStringLiteral("ACPClient"));
    w.put("id", id);
    w.put("clientName", clientName);
    w.put("args", args);
    w.put("env", env);
    w.put("type", type);
    return w.take();
}

// --- ModelGateway -----------------------------------------------------------------------

TEGU_RAW_VALUES(ModelGateway::OutputType, {openai, "OpenAI"}, {anthropic, "Anthropic"});

QString ModelGateway::rawValue(OutputType type) { return rawValueOf(type); }
std::optional<ModelGateway::OutputType> ModelGateway::outputTypeFromRaw(const QString& raw)
{
    return caseOfRaw<OutputType>(raw);
}
QList<ModelGateway::OutputType> ModelGateway::allOutputTypes() { return casesOf<OutputType>(); }

Result<ModelGateway, QString> ModelGateway::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("ModelGateway"));
    ModelGateway g;
    g.id = r.uuid("id");
    g.title = r.string("title");
    g.port = r.integer("port");
    g.outputType = r.enumeration<OutputType>("outputType", &ModelGateway::outputTypeFromRaw);
    // Only the model's id is kept; decoding does not look whether a model with that id exists.
    g.modelId = r.uuid("modelId");
    g.isEnabled = r.boolean("isEnabled");
    if (!r.ok())
        return makeErr(r.error());
    return g;
}

QJsonObject ModelGateway::toJson() const
{
    json::Writer w(QStringLiteral("ModelGateway"));
    w.put("id", id);
    w.put("title", title);
    w.putInteger("port", port);
    w.put("outputType", rawValue(outputType));
    w.put("modelId", modelId);
    w.put("isEnabled", isEnabled);
    return w.take();
}

} // namespace tegu
