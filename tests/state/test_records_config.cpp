/*
 * Checks that the configuration records (models, gateways, tools, services, memories, agents)
 * survive the trip from stored JSON to C++ and back. Tables cover the common rules: a row names
 * the type, the fixture and a spot to change, codecFor supplies the matching list codec, and a
 * shared check does the decoding and encoding. The remaining slots call the records directly, for
 * base64 schemas, cookies, default engines, hashing and links between fixtures. The slots share no
 * state beyond the read-only codec map, but many rely on fixed positions in the fixture lists.
 */
#include "common/test_main.h"
#include "platform/log.h"
#include "state/agent_records.h"
#include "state/json_codec.h"
#include "records_test_support.h"
#include "state/memory_records.h"
#include "state/model_records.h"
#include "state/tool_records.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <cmath>
#include <functional>
#include <limits>

using namespace tegu;
using namespace tegu::test;

namespace {

// The key must match the text in a row's type column letter for letter. A mistyped name gets a
// default-constructed ListCodec from QMap::value, and nothing here reports the mistake.
ListCodec codecFor(const QString& type)
{
    static const QMap<QString, ListCodec> codecs{
        {"AIModel", listCodec<AIModel>()},
        {"EmbeddingModel", listCodec<EmbeddingModel>()},
        {"ACPClient", listCodec<ACPClient>()},
        {"ModelGateway", listCodec<ModelGateway>()},
        {"Tool", listCodec<Tool>()},
        {"MCPService", listCodec<MCPService>()},
        {"MCPTool", listCodec<MCPTool>()},
        {"SearchEngine", listCodec<SearchEngine>()},
        {"SkillDirectory", listCodec<SkillDirectory>()},
        {"Skill", listCodec<Skill>()},
        {"FileDirectory", listCodec<FileDirectory>()},
        {"FileOperationConfig", listCodec<FileOperationConfig>()},
        {"Memory", listCodec<Memory>()},
        {"MemoryLibrary", listCodec<MemoryLibrary>()},
        {"QuickPhrase", listCodec<QuickPhrase>()},
        {"WebsiteConnection", listCodec<WebsiteConnection>()},
        {"AgentGroup", listCodec<AgentGroup>()},
        {"Agent", listCodec<Agent>()},
    };
    return codecs.value(type);
}

} // namespace

class TestRecordsConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Every stored list decodes and encodes back to the same keys and values.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("file");
        QTest::newRow("models") << "AIModel" << "model_models.json";
        QTest::newRow("embedding models") << "EmbeddingModel" << "model_embedding.json";
        QTest::newRow("acp clients") << "ACPClient" << "model_acp_clients.json";
        QTest::newRow("gateways") << "ModelGateway" << "model_gateways.json";
        QTest::newRow("tools") << "Tool" << "tool_tools.json";
        QTest::newRow("mcp services") << "MCPService" << "tool_mcp_services.json";
        QTest::newRow("search engines") << "SearchEngine" << "tool_search_engines.json";
        QTest::newRow("skill directories") << "SkillDirectory" << "tool_skill_directories.json";
        QTest::newRow("file directories") << "FileDirectory" << "tool_file_directories.json";
        // The configuration goes through the same list codec as the others, so its fixture is an
        // array too and later paths into it start with 0.
        QTest::newRow("file operation config") << "FileOperationConfig" << "tool_file_operation_config.json";
        QTest::newRow("memories") << "Memory" << "memory_memories.json";
        QTest::newRow("memory libraries") << "MemoryLibrary" << "memory_libraries.json";
        QTest::newRow("quick phrases") << "QuickPhrase" << "memory_quick_phrases.json";
        QTest::newRow("website connections") << "WebsiteConnection" << "memory_website_connections.json";
        QTest::newRow("agent groups") << "AgentGroup" << "agent_groups.json";
        QTest::newRow("custom agents") << "Agent" << "agent_custom_agents.json";
    }
    void roundTrip()
    {
        QFETCH(QString, type);
        QFETCH(QString, file);
        checkRoundTrip(codecFor(type), file);
    }

    // One broken element makes the whole stored list fail, naming the key at fault.
    void decodeFailures_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("errorPart");

        const QString models = "model_models.json";
        QTest::newRow("model without name") << "AIModel" << models << "1.name" << kRemove << "name: missing";
        // Required keys treat null like a missing key: this row and the one above expect the same
        // text.
        QTest::newRow("model name null") << "AIModel" << models << "1.name" << kNull << "name: missing";
        // extraParams has no fallback, unlike tool_call or reasoning, which lenientReads_data
        // shows filled in when missing.
        QTest::newRow("model without extraParams") << "AIModel" << models << "0.extraParams" << kRemove << "extraParams";
        // openai is the enumerator's name; the stored text is OpenAI, and the match is
        // case-sensitive.
        QTest::newRow("model type lower case") << "AIModel" << models << "0.type" << QJsonValue("openai") << "type";
        QTest::newRow("model type one character off") << "AIModel" << models << "1.type" << QJsonValue("异步任物") << "type";
        QTest::newRow("model type as number") << "AIModel" << models << "1.type" << QJsonValue(1) << "type";
        // A key with a default may be missing or null, but a value of the wrong type is still an
        // error. Neither the text false nor the number 0 in the next row is turned into a bool.
        QTest::newRow("tool_call as text") << "AIModel" << models << "2.tool_call" << QJsonValue("false") << "tool_call";
        QTest::newRow("isDefault as number") << "AIModel" << models << "2.isDefault" << QJsonValue(0) << "isDefault";
        // A fractional length is refused and not truncated to 1, which would change the stored
        // value unnoticed.
        QTest::newRow("contextLength fractional") << "AIModel" << models << "0.contextLength" << QJsonValue(1.5) << "contextLength";
        QTest::newRow("taskStatusApi as bool") << "AIModel" << models << "1.taskStatusApi" << QJsonValue(false) << "taskStatusApi";
        QTest::newRow("supports holds a number") << "AIModel" << models << "0.supports.1" << QJsonValue(2) << "supports";
        QTest::newRow("model id not a uuid") << "AIModel" << models << "2.id" << QJsonValue("model-1") << "id";
        // QUuid parses text with braces, so the reader has to be stricter than QUuid for this row
        // to fail.
        QTest::newRow("model id with braces") << "AIModel" << models << "2.id"
                                              << QJsonValue("{0A1B2C3D-0000-4000-8000-000000000003}") << "id";
        QTest::newRow("model id bad digit") << "AIModel" << models << "2.id"
                                            << QJsonValue("0A1B2C3D-0000-4000-8000-00000000000G") << "id";

        QTest::newRow("embedding without token") << "EmbeddingModel" << "model_embedding.json" << "1.token" << kRemove << "token";
        // This text is valid for AIModel. EmbeddingModel has its own, shorter list (OpenAI,
        // Custom), so the two enumerations must not share a lookup.
        QTest::newRow("embedding type 异步任务") << "EmbeddingModel" << "model_embedding.json" << "0.type"
                                             << QJsonValue("异步任务") << "type";
        QTest::newRow("acp without env") << "ACPClient" << "model_acp_clients.json" << "1.env" << kRemove << "env";
        // env must be an object from names to texts; the A=1 form known from process environments
        // is not parsed.
        QTest::newRow("acp env as array") << "ACPClient" << "model_acp_clients.json" << "0.env" << QJsonValue(QJsonArray{"A=1"}) << "env";
        QTest::newRow("acp env value not text") << "ACPClient" << "model_acp_clients.json" << "0.env.LANG" << QJsonValue(1) << "env";
        QTest::newRow("gateway port as text") << "ModelGateway" << "model_gateways.json" << "0.port" << QJsonValue("8080") << "port";
        QTest::newRow("gateway output lower case") << "ModelGateway" << "model_gateways.json" << "1.outputType"
                                                   << QJsonValue("anthropic") << "outputType";
        QTest::newRow("gateway modelId not uuid") << "ModelGateway" << "model_gateways.json" << "1.modelId" << QJsonValue("") << "modelId";

        const QString tools = "tool_tools.json";
        QTest::newRow("tool without requireConfirmation") << "Tool" << tools << "0.requireConfirmation" << kRemove << "requireConfirmation";
        // serviceId is required for a source of type mcp, while the same key on a builtin source
        // is ignored, as lenientReads_data shows.
        QTest::newRow("mcp source without serviceId") << "Tool" << tools << "4.source.serviceId" << kRemove << "serviceId";
        QTest::newRow("mcp source bad serviceId") << "Tool" << tools << "4.source.serviceId" << QJsonValue("svc") << "serviceId";
        // A missing type is an error, although an unknown type is not: the latter falls back to
        // builtin in lenientReads_data.
        QTest::newRow("source without type") << "Tool" << tools << "0.source.type" << kRemove << "type";
        QTest::newRow("source as text") << "Tool" << tools << "0.source" << QJsonValue("builtin") << "source";
        QTest::newRow("attrs value not text") << "Tool" << tools << "1.attrs.markdownForAgents" << QJsonValue(true) << "attrs";
        QTest::newRow("replaceSimilarity as text") << "Tool" << tools << "3.replaceSimilarity" << QJsonValue("0.8") << "replaceSimilarity";

        const QString services = "tool_mcp_services.json";
        QTest::newRow("mcp mode lower case") << "MCPService" << services << "0.mode" << QJsonValue("http stream") << "mode";
        // The tool has no name to report, so the expected text locates it by its index in tools.
        QTest::newRow("mcp tool without name") << "MCPService" << services << "0.tools.1.name" << kRemove << "tools[1]";
        QTest::newRow("mcp tool bad serviceId") << "MCPService" << services << "0.tools.0.serviceId" << QJsonValue("x") << "serviceId";
        QTest::newRow("mcp without createdAt") << "MCPService" << services << "1.createdAt" << kRemove << "createdAt";
        QTest::newRow("mcp headers as array") << "MCPService" << services << "0.headers" << QJsonValue(QJsonArray{}) << "headers";
        // The raw text is tavily; a capital letter alone is enough to reject it.
        QTest::newRow("engine type Tavily") << "SearchEngine" << "tool_search_engines.json" << "2.engineType" << QJsonValue("Tavily") << "engineType";
        QTest::newRow("engine without isEnabled") << "SearchEngine" << "tool_search_engines.json" << "0.isEnabled" << kRemove << "isEnabled";
        QTest::newRow("skill without directoryId") << "SkillDirectory" << "tool_skill_directories.json" << "0.skills.1.directoryId"
                                                   << kRemove << "directoryId";
        QTest::newRow("skill isEnabled as text") << "SkillDirectory" << "tool_skill_directories.json" << "0.skills.0.isEnabled"
                                                 << QJsonValue("true") << "isEnabled";
        // Undecodable bookmarkData fails the whole list. An MCP tool's inputSchemaData is treated
        // the other way: there bad base64 reads as no schema.
        QTest::newRow("bookmark not base64") << "SkillDirectory" << "tool_skill_directories.json" << "1.bookmarkData"
                                             << QJsonValue("%%%") << "bookmarkData";
        QTest::newRow("file directory without alias") << "FileDirectory" << "tool_file_directories.json" << "0.alias" << kRemove << "alias";
        QTest::newRow("exclusion rules missing") << "FileOperationConfig" << "tool_file_operation_config.json" << "0.exclusionRules"
                                                 << kRemove << "exclusionRules";

        const QString memories = "memory_memories.json";
        QTest::newRow("memory without updatedAt") << "Memory" << memories << "2.updatedAt" << kRemove << "updatedAt";
        // Dates are stored as numbers of seconds from a reference epoch, so date text is refused
        // even in ISO form.
        QTest::newRow("memory date as text") << "Memory" << memories << "0.createdAt" << QJsonValue("2024-01-01") << "createdAt";
        QTest::newRow("embedding holds text") << "Memory" << memories << "0.embedding.2" << QJsonValue("1") << "embedding";
        QTest::newRow("memory libraryId bad") << "Memory" << memories << "1.libraryId" << QJsonValue("lib") << "libraryId";
        // The last group has 11 digits instead of 12. A reader that padded short ids would let it
        // through.
        QTest::newRow("library memoryIds bad") << "MemoryLibrary" << "memory_libraries.json" << "0.memoryIds.1"
                                               << QJsonValue("3E000000-0000-4000-8000-00000000001") << "memoryIds";
        QTest::newRow("phrase without value") << "QuickPhrase" << "memory_quick_phrases.json" << "0.value" << kRemove << "value";
        const QString conns = "memory_website_connections.json";
        QTest::newRow("connection without cookies") << "WebsiteConnection" << conns << "1.cookies" << kRemove << "cookies";
        QTest::newRow("cookie without isSecure") << "WebsiteConnection" << conns << "0.cookies.1.isSecure" << kRemove << "isSecure";
        QTest::newRow("cookie path as number") << "WebsiteConnection" << conns << "0.cookies.0.path" << QJsonValue(1) << "path";
        QTest::newRow("localStorage missing") << "WebsiteConnection" << conns << "1.localStorage" << kRemove << "localStorage";

        QTest::newRow("agent without prompt") << "AgentGroup" << "agent_groups.json" << "0.list.1.prompt" << kRemove << "prompt";
        // subAgentConfig may be null, but when it is there its contextCount is required.
        QTest::newRow("sub-agent without contextCount") << "AgentGroup" << "agent_groups.json" << "0.list.0.subAgentConfig.contextCount"
                                                        << kRemove << "contextCount";
        // An empty object is not taken for an empty list.
        QTest::newRow("group list as object") << "AgentGroup" << "agent_groups.json" << "1.list" << QJsonValue(QJsonObject{}) << "list";
        QTest::newRow("custom agent description number") << "Agent" << "agent_custom_agents.json" << "1.description" << QJsonValue(3)
                                                         << "description";
    }
    void decodeFailures()
    {
        QFETCH(QString, type);
        QFETCH(QString, file);
        QFETCH(QString, path);
        QFETCH(QJsonValue, value);
        QFETCH(QString, errorPart);
        checkDecodeFailure(codecFor(type), file, path, value, errorPart);
    }

    // Keys that older data lacks, and optional keys holding null, still read.
    void lenientReads_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonValue>("value");
        // The value expected at the path after writing; kRemove stands for a key that must not
        // appear.
        QTest::addColumn<QJsonValue>("written");

        const QString models = "model_models.json";
        // The default is written out, so a file that lacked the key gains tool_call with the value
        // true on the next save. The default differs by key: reasoning and isDefault below become
        // false.
        QTest::newRow("tool_call missing") << "AIModel" << models << "1.tool_call" << kRemove << QJsonValue(true);
        QTest::newRow("tool_call null") << "AIModel" << models << "1.tool_call" << kNull << QJsonValue(true);
        QTest::newRow("reasoning missing") << "AIModel" << models << "0.reasoning" << kRemove << QJsonValue(false);
        QTest::newRow("isDefault null") << "AIModel" << models << "0.isDefault" << kNull << QJsonValue(false);
        QTest::newRow("taskStatusApi missing") << "AIModel" << models << "1.taskStatusApi" << kRemove << QJsonValue("");
        // contextLength has no default. Null becomes an unset optional and the key vanishes, while
        // 0 in the next row is a real value and stays.
        QTest::newRow("contextLength null") << "AIModel" << models << "0.contextLength" << kNull << kRemove;
        QTest::newRow("contextLength zero kept") << "AIModel" << models << "1.contextLength" << QJsonValue(0) << QJsonValue(0);
        // Missing means enabled for a skill, but a search engine without isEnabled is an error in
        // decodeFailures_data.
        QTest::newRow("skill isEnabled missing") << "SkillDirectory" << "tool_skill_directories.json" << "0.skills.1.isEnabled"
                                                 << kRemove << QJsonValue(true);
        QTest::newRow("skill isEnabled null") << "SkillDirectory" << "tool_skill_directories.json" << "0.skills.1.isEnabled"
                                              << kNull << QJsonValue(true);
        QTest::newRow("tool source missing") << "Tool" << "tool_tools.json" << "0.source" << kRemove << kRemove;
        QTest::newRow("tool attrs null") << "Tool" << "tool_tools.json" << "1.attrs" << kNull << kRemove;
        // plugin is not a known source type. It reads as builtin, its serviceId does no harm (junk
        // is no UUID and would fail for mcp), and the next save replaces the object by a plain
        // builtin source.
        QTest::newRow("source of another type") << "Tool" << "tool_tools.json" << "0.source"
                                                << QJsonValue(QJsonObject{{"type", "plugin"}, {"serviceId", "junk"}})
                                                << QJsonValue(QJsonObject{{"type", "builtin"}});
        QTest::newRow("builtin source ignores serviceId") << "Tool" << "tool_tools.json" << "0.source.serviceId"
                                                          << QJsonValue("5E000000-0000-4000-8000-000000000001") << kRemove;
        QTest::newRow("mcp endpoint null") << "MCPService" << "tool_mcp_services.json" << "1.endpoint" << kNull << kRemove;
        QTest::newRow("engine apiToken null") << "SearchEngine" << "tool_search_engines.json" << "2.apiToken" << kNull << kRemove;
        QTest::newRow("memory embedding null") << "Memory" << "memory_memories.json" << "0.embedding" << kNull << kRemove;
        // An empty embedding differs from a missing one, so [] comes back as [] where null is
        // dropped.
        QTest::newRow("empty embedding kept") << "Memory" << "memory_memories.json" << "1.embedding" << QJsonValue(QJsonArray{})
                                              << QJsonValue(QJsonArray{});
        QTest::newRow("lastConnectionTime null") << "WebsiteConnection" << "memory_website_connections.json" << "0.lastConnectionTime"
                                                 << kNull << kRemove;
        QTest::newRow("agent subAgentConfig null") << "AgentGroup" << "agent_groups.json" << "0.list.0.subAgentConfig" << kNull << kRemove;
        // Case does not matter on reading, but ids are written in upper case, so a first save can
        // change the text of an id without changing the id.
        QTest::newRow("lower-case uuid written upper") << "ModelGateway" << "model_gateways.json" << "0.modelId"
                                                       << QJsonValue("0a1b2c3d-0000-4000-8000-00000000000f")
                                                       << QJsonValue("0A1B2C3D-0000-4000-8000-00000000000F");
        QTest::newRow("unknown key ignored") << "QuickPhrase" << "memory_quick_phrases.json" << "0.extra" << QJsonValue("x") << kRemove;
    }
    void lenientReads()
    {
        QFETCH(QString, type);
        QFETCH(QString, file);
        QFETCH(QString, path);
        QFETCH(QJsonValue, value);
        QFETCH(QJsonValue, written);
        checkLenientRead(codecFor(type), file, path, value, written);
    }

    void aiModelWithOnlyRequiredKeys()
    {
        // Starts from a stored model and takes away five keys at once; the table above handles
        // them one at a time.
        QJsonObject o = fixtureArray("model_models.json").at(0).toObject();
        for (const char* key : {"tool_call", "reasoning", "isDefault", "contextLength", "taskStatusApi"})
            o.remove(QLatin1String(key));
        auto r = AIModel::fromJson(o);
        QVERIFY(r.isOk());
        const AIModel& m = r.value();
        QCOMPARE(m.tool_call, true);
        QCOMPARE(m.reasoning, false);
        QCOMPARE(m.isDefault, false);
        QVERIFY(!m.contextLength.has_value());
        QCOMPARE(m.taskStatusApi, QString());
        QCOMPARE(m.type, AIModel::ModelType::openai);
        QCOMPARE(m.supports, QStringList({"text", "image"}));
        const QJsonObject out = m.toJson();
        QStringList keys = out.keys();
        keys.sort();
        // Four of the five removed keys come back with their defaults. contextLength does not,
        // since an unset optional is not written, so 14 possible keys give 13 here.
        QStringList expected{"id", "name", "address", "type", "model", "token", "supports", "outputs", "extraParams",
                             "tool_call", "reasoning", "isDefault", "taskStatusApi"};
        // Both lists are sorted so that the comparison does not depend on key order.
        expected.sort();
        QCOMPARE(keys, expected);
        QCOMPARE(out.value("taskStatusApi"), QJsonValue(""));
    }

    // Raw texts in case order, and exact (case-sensitive, whole-text) matching.
    void enumerationRawValues()
    {
        // Works with different enumerations because both the case list and the function are
        // deduced. The result keeps list order, so a reordered or added case fails the comparison.
        auto raws = [](auto all, auto raw) {
            QStringList out;
            for (auto c : all)
                out << raw(c);
            return out;
        };
        QCOMPARE(raws(AIModel::allModelTypes(), &AIModel::rawValue), QStringList({"OpenAI", "异步任务", "Custom"}));
        QCOMPARE(raws(EmbeddingModel::allModelTypes(), &EmbeddingModel::rawValue), QStringList({"OpenAI", "Custom"}));
        QCOMPARE(raws(ModelGateway::allOutputTypes(), &ModelGateway::rawValue), QStringList({"OpenAI", "Anthropic"}));
        QCOMPARE(raws(MCPService::allModes(), &MCPService::rawValue), QStringList({"SSE", "HTTP Stream"}));
        QCOMPARE(raws(SearchEngine::allEngineTypes(), &SearchEngine::rawValue),
                 QStringList({"sogou", "baidu", "bing", "google", "duckduckgo", "tavily", "exa"}));
        for (auto t : AIModel::allModelTypes())
            QCOMPARE(AIModel::modelTypeFromRaw(AIModel::rawValue(t)), t);
        for (auto t : SearchEngine::allEngineTypes())
            QCOMPARE(SearchEngine::engineTypeFromRaw(SearchEngine::rawValue(t)), t);
        QCOMPARE(AIModel::modelTypeFromRaw("asyncTask"), std::nullopt);
        QCOMPARE(AIModel::modelTypeFromRaw("OpenAI "), std::nullopt);
        QCOMPARE(EmbeddingModel::modelTypeFromRaw("异步任务"), std::nullopt);
        QCOMPARE(MCPService::modeFromRaw("sse"), std::nullopt);
        QCOMPARE(MCPService::modeFromRaw("HTTP Stream"), MCPService::MCPMode::httpStream);
        QCOMPARE(ModelGateway::outputTypeFromRaw("ANTHROPIC"), std::nullopt);
    }

    void mcpToolSchemaRoundTrip()
    {
        MCPTool t;
        t.serviceId = QUuid("{5e000000-0000-4000-8000-000000000001}");
        t.name = "search";
        // makeId builds the id from the service id and the name, so both are set first. The id is
        // the upper-case UUID text, an underscore and the tool name, although the UUID was given
        // in lower case here.
        t.id = MCPTool::makeId(t.serviceId, t.name);
        QCOMPARE(t.id, QString("5E000000-0000-4000-8000-000000000001_search"));
        t.inputSchema = QJsonObject{{"type", "object"}};
        const QJsonObject o = t.toJson();
        // The schema does not go out as a nested object. Its compact JSON, 17 bytes in this case,
        // is stored as base64 text of 24 characters under inputSchemaData, so the two names must
        // not be mixed up.
        QVERIFY(!o.contains("inputSchema"));
        QCOMPARE(o.value("inputSchemaData").toString(), QString::fromLatin1(QByteArray(R"({"type":"object"})").toBase64()));
        auto back = MCPTool::fromJson(o);
        QVERIFY(back.isOk());
        QCOMPARE(back.value().inputSchema, t.inputSchema);
        QCOMPARE(back.value(), t);

        // A nested schema with every kind of JSON value survives too.
        const QJsonObject rich = QJsonDocument::fromJson(R"({"type":"object","properties":{"n":{"type":"integer","minimum":-3,
            "default":2.5},"tags":{"type":"array","items":{"enum":["a","é",null,true]}}},"required":["n"]})").object();
        // Only the schema changes; fromJson must bring back the nesting, the negative and
        // fractional numbers, the non-ASCII text and the null inside enum.
        t.inputSchema = rich;
        auto rich2 = MCPTool::fromJson(t.toJson());
        QVERIFY(rich2.isOk());
        QCOMPARE(rich2.value().inputSchema, std::optional<QJsonObject>(rich));
    }

    // A damaged schema never fails the tool; it just reads as no schema.
    void mcpToolDamagedSchema_data()
    {
        QTest::addColumn<QJsonValue>("data");
        // The rows break the data at different stages: the key is absent or null, the value is no
        // text, the text is no base64, the bytes are no JSON, or the JSON is no object.
        QTest::newRow("missing") << kRemove;
        QTest::newRow("null") << kNull;
        QTest::newRow("not base64") << QJsonValue("%%not base64%%");
        QTest::newRow("number") << QJsonValue(42);
        // Base64 and JSON are both well formed here, but a schema has to be an object.
        QTest::newRow("json array") << QJsonValue(QString::fromLatin1(QByteArray("[1,2]").toBase64()));
        QTest::newRow("broken json") << QJsonValue(QString::fromLatin1(QByteArray(R"({"type":)").toBase64()));
        QTest::newRow("json scalar") << QJsonValue(QString::fromLatin1(QByteArray("7").toBase64()));
    }
    void mcpToolDamagedSchema()
    {
        QFETCH(QJsonValue, data);
        QJsonObject o = fixtureArray("tool_mcp_services.json").at(0)["tools"].toArray().at(0).toObject();
        // Confirms that the untouched fixture does have a schema; otherwise the later check for
        // none would pass for the wrong reason.
        QVERIFY(MCPTool::fromJson(o).value().inputSchema.has_value());
        // The missing row carries an undefined value, which stands for removing the key; the other
        // rows overwrite it.
        if (data.isUndefined())
            o.remove("inputSchemaData");
        else
            o.insert("inputSchemaData", data);
        auto r = MCPTool::fromJson(o);
        // The text argument may be evaluated even when the check passes, so error() is asked for
        // on a failed result alone.
        QVERIFY2(r.isOk(), qPrintable(r.isErr() ? r.error() : QString()));
        QVERIFY(!r.value().inputSchema.has_value());
        QCOMPARE(r.value().name, QString("search"));
        // The damaged data is not written back, so loading and saving such a tool drops it.
        QVERIFY(!r.value().toJson().contains("inputSchemaData"));
    }

    void toolSourceCases()
    {
        // tools is the written form of the same records as list, so reading and writing can be
        // checked side by side.
        const QJsonArray tools = json::Writer::toArray(json::decodeList<Tool>(readFixture("tool_tools.json")).value());
        auto list = json::decodeList<Tool>(readFixture("tool_tools.json")).value();
        QCOMPARE(list.at(0).source, std::optional(Tool::ToolSource::builtin()));
        // No source at all stays unset; it is not turned into builtin the way an unknown type is.
        QVERIFY(!list.at(2).source.has_value());
        QVERIFY(list.at(4).source->isMCP());
        QCOMPARE(list.at(4).source->serviceId, QUuid("{5e000000-0000-4000-8000-000000000001}"));
        QCOMPARE(tools.at(4)["source"].toObject(),
                 QJsonObject({{"type", "mcp"}, {"serviceId", "5E000000-0000-4000-8000-000000000001"}}));
        QCOMPARE(list.at(3).replaceSimilarity, std::optional(0.85));
        QCOMPARE(list.at(1).attrs->value("markdownForAgents"), QString("true"));
    }

    void defaultSearchEngines()
    {
        const auto& engines = SearchEngine::defaultEngines();
        // QCOMPARE leaves the slot on failure, so a shorter list does not reach the indexing
        // below. Seven engine types exist, but tavily and exa have no default entry.
        QCOMPARE(engines.size(), 5);
        const QStringList ids{"sogou", "baidu", "bing", "google", "duckduckgo"};
        const QStringList names{"搜狗", "百度", "Bing", "Google", "DuckDuckGo"};
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(engines[i].id, ids[i]);
            QCOMPARE(engines[i].name, names[i]);
            QCOMPARE(SearchEngine::rawValue(engines[i].engineType), ids[i]);
            // The first three (sogou, baidu, bing) start enabled; google and duckduckgo start
            // disabled.
            QCOMPARE(engines[i].isEnabled, i < 3);
            QVERIFY(!engines[i].baseURL && !engines[i].apiToken);
        }
        // Two calls must give the same object, not equal copies, so references to the list can be
        // held on to.
        QVERIFY(&SearchEngine::defaultEngines() == &engines);
        QVERIFY(SearchEngine::isAPIEngine(SearchEngine::EngineType::exa));
        QVERIFY(!SearchEngine::isAPIEngine(SearchEngine::EngineType::bing));
    }

    void memoryOptionalFields()
    {
        auto list = json::decodeList<Memory>(readFixture("memory_memories.json")).value();
        // The third memory has none of the optional fields checked here, so its written form
        // shrinks to five keys.
        const Memory& bare = list.at(2);
        QVERIFY(!bare.libraryId && !bare.embedding && !bare.embeddingModelId && !bare.embeddingError);
        QStringList keys = bare.toJson().keys();
        keys.sort();
        QCOMPARE(keys, QStringList({"content", "createdAt", "id", "isGlobal", "updatedAt"}));
        QCOMPARE(list.at(1).embedding, std::optional(QList<double>{}));
        QCOMPARE(list.at(0).embedding, std::optional(QList<double>{0.125, -0.5, 1, 0}));
        // A date before the epoch: 2250 ms earlier, a negative number of seconds with a fraction.
        // Rounding to whole seconds would move it.
        QCOMPARE(bare.updatedAt, json::referenceEpoch().addMSecs(-2250));

        auto libs = json::decodeList<MemoryLibrary>(readFixture("memory_libraries.json")).value();
        QCOMPARE(libs.at(0).memoryIds.size(), 3);
        // memoryIds is a plain list and keeps repeats: the first and third id are equal and the
        // size is still 3.
        QCOMPARE(libs.at(0).memoryIds.at(0), libs.at(0).memoryIds.at(2));
    }

    // Non-finite numbers never stop a save, and never write something that fails the next load.
    void nonFiniteNumbersStillSave()
    {
        LogCapture log;
        Memory m = json::decodeList<Memory>(readFixture("memory_memories.json")).value().at(0);
        m.embedding = QList<double>{1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
        const QByteArray text = json::encodeList(QList<Memory>{m});
        auto back = json::decodeList<Memory>(text);
        QVERIFY2(back.isOk(), qPrintable(back.isErr() ? back.error() : QString()));
        // The bad entries become 0 instead of being removed, so the vector keeps its length of 3
        // and its entries their positions.
        QCOMPARE(back.value().at(0).embedding, std::optional(QList<double>{1.0, 0.0, 0.0}));
        QVERIFY(log.contains("Memory.embedding"));

        Tool t = json::decodeList<Tool>(readFixture("tool_tools.json")).value().at(3);
        // An optional number is simply left out, unlike an entry inside a list.
        t.replaceSimilarity = std::numeric_limits<double>::infinity();
        QVERIFY(!t.toJson().contains("replaceSimilarity"));
    }

    void websiteCookies()
    {
        auto list = json::decodeList<WebsiteConnection>(readFixture("memory_website_connections.json"));
        QVERIFY(list.isOk());
        const WebsiteConnection& c = list.value().at(0);
        QCOMPARE(c.cookies.size(), 2);
        const QNetworkCookie& sid = c.cookies.at(0);
        QCOMPARE(sid.name(), QByteArray("sid"));
        QCOMPARE(sid.domain(), QString(".example.test"));
        // A stored expiry makes this a persistent cookie; theme below has none and becomes a
        // session cookie.
        QVERIFY(!sid.isSessionCookie());
        QCOMPARE(sid.expirationDate(), json::dateFromReference(800000000.5));
        QVERIFY(sid.isSecure() && sid.isHttpOnly());
        const QNetworkCookie& theme = c.cookies.at(1);
        QVERIFY(theme.isSessionCookie());
        QVERIFY(!theme.isSecure() && !theme.isHttpOnly());
        QCOMPARE(theme.path(), QString("/app"));
        QVERIFY(list.value().at(1).cookies.isEmpty());
        QCOMPARE(c.localStorage.value("lang"), QString("zh"));
        // A session cookie leaves the key out on writing, so it reads as a session cookie again.
        QVERIFY(!c.toJson()["cookies"].toArray().at(1).toObject().contains("expiresDate"));
    }

    // Stored cookies that cannot be rebuilt are dropped; the connection still reads.
    void unbuildableCookiesDropped_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::newRow("empty name") << "name" << "";
        QTest::newRow("empty domain") << "domain" << "";
        // In a cookie header a semicolon ends the pair and the first equals sign splits name from
        // value, so a name holding either could not be read back as written.
        QTest::newRow("name with semicolon") << "name" << "a;b";
        QTest::newRow("name with equals") << "name" << "a=b";
        // A line break would end the header line and let the rest of the value count as a new
        // header.
        QTest::newRow("value with line break") << "value" << "x\r\nSet-Cookie: evil=1";
    }
    void unbuildableCookiesDropped()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        // Only the first of the two cookies is spoiled, which leaves theme as the one expected to
        // survive.
        const QJsonValue input = withValueAt(fixtureArray("memory_website_connections.json"), {"0", "cookies", "0", field}, value);
        auto r = json::decodeList<WebsiteConnection>(compact(input));
        QVERIFY2(r.isOk(), qPrintable(r.isErr() ? r.error() : QString()));
        const WebsiteConnection& c = r.value().at(0);
        QCOMPARE(c.cookies.size(), 1);
        QCOMPARE(c.cookies.at(0).name(), QByteArray("theme"));
        // Writing again no longer holds the dropped cookie; a second pass is stable.
        const QJsonObject once = c.toJson();
        QCOMPARE(once["cookies"].toArray().size(), 1);
        QCOMPARE(WebsiteConnection::fromJson(once).value().toJson(), once);
    }

    void cookieFromPlatformCookie()
    {
        QNetworkCookie k("n", "v");
        k.setDomain("host.test");
        k.setPath("/");
        auto sc = WebsiteConnection::CodableCookie::fromHTTPCookie(k);
        QVERIFY(!sc.expiresDate && !sc.isSecure && !sc.isHTTPOnly);
        QCOMPARE(sc.toHTTPCookie(), std::optional(k));
        k.setExpirationDate(json::dateFromReference(750000000.25));
        k.setSecure(true);
        k.setHttpOnly(true);
        // sc is a snapshot, so k has to be converted again after its attributes change.
        sc = WebsiteConnection::CodableCookie::fromHTTPCookie(k);
        QCOMPARE(sc.expiresDate, std::optional(json::dateFromReference(750000000.25)));
        auto rebuilt = sc.toHTTPCookie();
        QVERIFY(rebuilt.has_value());
        QCOMPARE(*rebuilt, k);
        // Checked on its own, so the flag is covered whether or not QNetworkCookie's equality
        // compares it.
        QVERIFY(rebuilt->isHttpOnly());
    }

    void agentsEqualityAndHash()
    {
        auto groups = json::decodeList<AgentGroup>(readFixture("agent_groups.json")).value();
        Agent a = groups.at(0).list.at(0);
        QVERIFY(a.isSubAgent());
        QCOMPARE(a.subAgentConfig->disabledTools, QStringList({"memory-update", "delegate-to-subagent"}));
        Agent b = a;
        QCOMPARE(a, b);
        // Equal agents must hash alike, or the QSet below could hold one agent twice.
        QCOMPARE(qHash(a), qHash(b));
        b.subAgentConfig->disabledTools = {"delegate-to-subagent", "memory-update"};
        QVERIFY(a != b); // element order counts
        Agent plain = groups.at(0).list.at(1);
        QVERIFY(!plain.description && !plain.subAgentConfig && !plain.isSubAgent());
        Agent emptyDescription = plain;
        // A present description differs from an absent one, whatever its text.
        emptyDescription.description = QString();
        QVERIFY(plain != emptyDescription);
        // Three elements go in, but a and the agent it was copied from are equal, so two remain.
        QSet<Agent> set{a, groups.at(0).list.at(0), plain};
        QCOMPARE(set.size(), 2);
        QCOMPARE(qHash(groups.at(0)), qHash(AgentGroup(groups.at(0))));
        auto custom = json::decodeList<Agent>(readFixture("agent_custom_agents.json")).value();
        QVERIFY(!custom.at(0).isSubAgent());
        QCOMPARE(custom.at(1).description, std::optional(QString()));
    }

    void acpModelMarker()
    {
        auto models = json::decodeList<AIModel>(readFixture("model_models.json")).value();
        QVERIFY(!models.at(0).isACPModel());
        QVERIFY(models.at(2).isACPModel());
        QCOMPARE(models.at(2).type, AIModel::ModelType::custom);
        auto clients = json::decodeList<ACPClient>(readFixture("model_acp_clients.json")).value();
        QVERIFY(clients.at(1).env.isEmpty());
        // The model's name ties it to its client: the ACP prefix followed by the client's id in
        // upper-case text. A change to the prefix or the id format would break the match with
        // names already stored.
        QCOMPARE(models.at(2).name, AIModel::acpPrefix + json::uuidText(clients.at(0).id));
        // Spaces at both ends and the double space are kept, so the text is neither trimmed nor
        // split on reading.
        QCOMPARE(clients.at(0).args, QString(" --acp  --verbose "));
    }
};

TEGU_TEST_MAIN(TestRecordsConfig)
#include "test_records_config.moc"
