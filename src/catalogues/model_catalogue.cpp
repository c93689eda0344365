/*
 * Turns the downloaded model catalogue into a list of chat providers and a list of embedding
 * providers, and reads and writes the JSON form in which both are cached. decodeModelCatalogue
 * parses the document and drops entries that do not read; convertProviders then keeps the
 * providers that qualify and sorts their models into the two kinds. The cached form is stricter:
 * an error reported while reading it fails the whole.
 */
#include "catalogues/model_catalogue.h"

#include "catalogues/catalogue_addresses.h"
#include "platform/log.h"
#include "state/json_codec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace tegu {
namespace {
const QString kTag = QStringLiteral("[ModelProviderService] ");
const QString kOpenAICompatibleNpm = QStringLiteral("@ai-sdk/openai-compatible");
} // namespace

Result<ModelsDevModel, QString> ModelsDevModel::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("ModelsDevModel"));
    ModelsDevModel m;
    m.id = r.string("id");
    m.name = r.string("name");
    // Without this object both lists stay unset, which convertProviders later treats like empty
    // ones.
    if (auto modalities = r.optObjectValue("modalities")) {
        json::Reader mr(*modalities, QStringLiteral("Modalities"));
        m.inputModalities = mr.optStringList("input");
        m.outputModalities = mr.optStringList("output");
        // The nested reader keeps its own error, so it has to be passed on; otherwise r.ok() below
        // would not know of it.
        if (!mr.ok())
            r.fail(QStringLiteral("modalities: ") + mr.error());
    }
    if (auto limit = r.optObjectValue("limit")) {
        json::Reader lr(*limit, QStringLiteral("ContextLimit"));
        m.contextLimit = lr.optInteger("context");
        m.outputLimit = lr.optInteger("output");
        if (!lr.ok())
            r.fail(QStringLiteral("limit: ") + lr.error());
    }
    // Left unset when absent, so that convertProviders can choose the default.
    m.tool_call = r.optBoolean("tool_call");
    m.reasoning = r.optBoolean("reasoning");
    if (!r.ok())
        return Result<ModelsDevModel, QString>::err(r.error());
    return Result<ModelsDevModel, QString>::ok(std::move(m));
}

Result<ChatModelInfo, QString> ChatModelInfo::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("ChatModelInfo"));
    ChatModelInfo m;
    m.id = r.string("id");
    m.name = r.string("name");
    // Not optional, unlike the fields below: convertProviders fills it for each chat model, with
    // an empty list if need be.
    m.supports = r.stringList("supports");
    m.tool_call = r.optBoolean("tool_call");
    m.reasoning = r.optBoolean("reasoning");
    m.contextLength = r.optInteger("contextLength");
    if (!r.ok())
        return Result<ChatModelInfo, QString>::err(r.error());
    return Result<ChatModelInfo, QString>::ok(std::move(m));
}

// Must write the keys that fromJson reads, or a saved cache no longer loads.
QJsonObject ChatModelInfo::toJson() const
{
    json::Writer w(QStringLiteral("ChatModelInfo"));
    w.put("id", id);
    w.put("name", name);
    w.put("supports", supports);
    w.put("tool_call", tool_call);
    w.put("reasoning", reasoning);
    w.putInteger("contextLength", contextLength);
    return w.take();
}

Result<EmbeddingModelInfo, QString> EmbeddingModelInfo::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("EmbeddingModelInfo"));
    EmbeddingModelInfo m;
    m.id = r.string("id");
    m.name = r.string("name");
    if (!r.ok())
        return Result<EmbeddingModelInfo, QString>::err(r.error());
    return Result<EmbeddingModelInfo, QString>::ok(std::move(m));
}

QJsonObject EmbeddingModelInfo::toJson() const
{
    json::Writer w(QStringLiteral("EmbeddingModelInfo"));
    w.put("id", id);
    w.put("name", name);
    return w.take();
}

namespace {
// Chat and embedding providers share their fields; only the model type differs.
template <typename Provider, typename Info>
Result<Provider, QString> providerFromJSON(const QJsonValue& value, const QString& typeName)
{
    // Chat and embedding providers read the same five keys here, so a change touches both halves
    // of the cache and has to be matched in providerToJSON.
    json::Reader r(value, typeName);
    Provider p;
    p.id = r.string("id");
    p.name = r.string("name");
    p.isOpenAICompatible = r.boolean("isOpenAICompatible");
    p.apiEndpoint = r.string("apiEndpoint");
    p.models = r.template recordList<Info>("models");
    if (!r.ok())
        return Result<Provider, QString>::err(r.error());
    return Result<Provider, QString>::ok(std::move(p));
}

template <typename Provider>
QJsonObject providerToJSON(const Provider& p, const QString& typeName)
{
    json::Writer w(typeName);
    w.put("id", p.id);
    w.put("name", p.name);
    w.put("isOpenAICompatible", p.isOpenAICompatible);
    w.put("apiEndpoint", p.apiEndpoint);
    w.putRecordList("models", p.models);
    return w.take();
}
} // namespace

Result<ChatModelProvider, QString> ChatModelProvider::fromJson(const QJsonValue& value)
{
    return providerFromJSON<ChatModelProvider, ChatModelInfo>(value, QStringLiteral("ChatModelProvider"));
}
QJsonObject ChatModelProvider::toJson() const { return providerToJSON(*this, QStringLiteral("ChatModelProvider")); }

Result<EmbeddingModelProvider, QString> EmbeddingModelProvider::fromJson(const QJsonValue& value)
{
    return providerFromJSON<EmbeddingModelProvider, EmbeddingModelInfo>(value, QStringLiteral("EmbeddingModelProvider"));
}
QJsonObject EmbeddingModelProvider::toJson() const
{
    return providerToJSON(*this, QStringLiteral("EmbeddingModelProvider"));
}

Result<CachedProvidersData, QString> CachedProvidersData::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("CachedProvidersData"));
    CachedProvidersData c;
    c.chatProviders = r.recordList<ChatModelProvider>("chatProviders");
    c.embeddingProviders = r.recordList<EmbeddingModelProvider>("embeddingProviders");
    // A problem in either list fails both, so a caller never gets chat providers with the
    // embedding ones silently missing.
    if (!r.ok())
        return Result<CachedProvidersData, QString>::err(r.error());
    return Result<CachedProvidersData, QString>::ok(std::move(c));
}

QJsonObject CachedProvidersData::toJson() const
{
    json::Writer w(QStringLiteral("CachedProvidersData"));
    w.putRecordList("chatProviders", chatProviders);
    w.putRecordList("embeddingProviders", embeddingProviders);
    return w.take();
}

namespace catalogues {

Result<QList<ModelsDevProvider>, QString> decodeModelCatalogue(const QByteArray& body)
{
    using Out = Result<QList<ModelsDevProvider>, QString>;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return Out::err(QStringLiteral("dataCorrupted: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    if (!doc.isObject())
        return Out::err(QStringLiteral("typeMismatch: expected a dictionary of providers"));

    QList<ModelsDevProvider> providers;
    const QJsonObject root = doc.object();
    // QJsonObject iterates in key order, so the providers come out sorted by key, not as the
    // document lists them.
    for (auto it = root.begin(); it != root.end(); ++it) {
        json::Reader r(it.value(), QStringLiteral("ModelsDevProvider"));
        ModelsDevProvider p;
        p.id = r.string("id");
        p.name = r.string("name");
        p.api = r.optString("api");
        p.npm = r.optString("npm");
        const QJsonObject models = r.objectValue("models");
        if (!r.ok()) {
            // Named by its dictionary key, since the id may be the very field that did not read.
            logLine(kTag + escapedForLog(QStringLiteral("Skipping undecodable provider %1: %2").arg(it.key(), r.error())));
            continue;
        }
        // One bad model costs only itself. A provider left with no models is still kept here;
        // convertProviders then puts it in neither list.
        for (auto m = models.begin(); m != models.end(); ++m) {
            auto model = ModelsDevModel::fromJson(m.value());
            if (model.isErr()) {
                logLine(kTag + escapedForLog(QStringLiteral("Skipping undecodable model %1 of provider %2: %3")
                                                 .arg(m.key(), p.id, model.error())));
                continue;
            }
            p.models.append(std::move(model).value());
        }
        providers.append(std::move(p));
    }
    // An object none of whose entries is a provider is an error page, not a catalogue: it
    // must not empty the lists.
    if (providers.isEmpty() && !root.isEmpty())
        return Out::err(QStringLiteral("typeMismatch: no entry of the dictionary is a provider"));
    // An empty dictionary gets this far and is a success with no providers.
    return Out::ok(std::move(providers));
}

// Adds the slash only where it is missing: "v1" and "v1/" with "chat/completions" both give
// "v1/chat/completions". The path must not start with a slash, or it would be doubled.
QString composeEndpoint(const QString& api, const QString& path)
{
    return api.endsWith(QLatin1Char('/')) ? api + path : api + QLatin1Char('/') + path;
}

std::pair<QList<ChatModelProvider>, QList<EmbeddingModelProvider>>
convertProviders(const QList<ModelsDevProvider>& providers)
{
    // A provider with both kinds of model enters both lists, under the same id but with different
    // endpoints; one with neither kind enters none.
    QList<ChatModelProvider> chat;
    QList<EmbeddingModelProvider> embedding;
    for (const ModelsDevProvider& p : providers) {
        // The order matters: api is tested for presence before it is dereferenced. An unset npm
        // compares unequal to the constant, so it disqualifies as well.
        const bool qualifies = p.npm == kOpenAICompatibleNpm && p.api && !p.api->isEmpty()
                               && isAcceptedEndpoint(*p.api);
        if (!qualifies) {
            // One line serves for each reason. When it shows the expected npm and an api that is
            // neither nil nor empty, the address check refused the provider.
            logLine(kTag + escapedForLog(QStringLiteral("Skipping provider %1: npm=%2, api=%3")
                                             .arg(p.id, p.npm.value_or(QStringLiteral("nil")),
                                                  p.api ? *p.api : QStringLiteral("nil"))));
            continue;
        }
        QList<ChatModelInfo> chatModels;
        QList<EmbeddingModelInfo> embeddingModels;
        for (const ModelsDevModel& m : p.models) {
            const QString embed = QStringLiteral("embed");
            // Tested before the chat rule, so an embedding model that lists text as output does
            // not also appear as a chat model. Letter case is ignored in both fields:
            // "Big-Embed-1" matches through "big-embed-1".
            if (m.name.toLower().contains(embed) || m.id.toLower().contains(embed)) {
                embeddingModels.append({m.id, m.name});
                continue;
            }
            // Outputs of text and image pass, audio alone does not. Unset outputs count as none,
            // so such a model is left out, without a log line.
            if (!m.outputModalities.value_or(QStringList{}).contains(QStringLiteral("text")))
                continue;
            ChatModelInfo info;
            info.id = m.id;
            info.name = m.name;
            // What a chat model supports is its list of input kinds; the outputs served only for
            // the test above.
            info.supports = m.inputModalities.value_or(QStringList{});
            // A catalogue silent about tools is taken to mean they work, while silence about
            // reasoning means there is none.
            info.tool_call = m.tool_call.value_or(true);
            info.reasoning = m.reasoning.value_or(false);
            // Stays unset when the catalogue gives no limit; no default is made up.
            info.contextLength = m.contextLimit;
            chatModels.append(std::move(info));
        }
        // The values are matched by position, so their order must follow the provider's fields.
        // The flag can be a constant true because the npm test above let only compatible providers
        // through.
        if (!chatModels.isEmpty())
            chat.append({p.id, p.name, true, composeEndpoint(*p.api, QStringLiteral("chat/completions")), chatModels});
        if (!embeddingModels.isEmpty())
            embedding.append({p.id, p.name, true, composeEndpoint(*p.api, QStringLiteral("embeddings")), embeddingModels});
    }
    return {std::move(chat), std::move(embedding)};
}

} // namespace catalogues
} // namespace tegu
