/*
 * Turns the stored tool, MCP service, search engine, skill and folder records into JSON and back.
 * A fromJson takes its fields through one json::Reader, tests ok() after the reads and hands out
 * either the filled record or the reader's error text, never a half-read record. The matching
 * toJson writes the same keys through a json::Writer, so a key renamed in one half must be renamed
 * in the other, and data already stored under the old key is no longer found. Services carry their
 * tools and skill directories their skills as nested record lists. The enum raw texts and the
 * default search engines are defined here too, since both end up in stored data.
 */
#include "state/tool_records.h"

#include "state/enum_table.h"
#include "state/json_codec.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace tegu {

// --- Tool -------------------------------------------------------------------------------

Result<Tool::ToolSource, QString> Tool::ToolSource::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("ToolSource"));
    const QString type = r.string("type");
    ToolSource s;
    // Any type other than "mcp" counts as builtin; only mcp needs its service.
    if (r.ok() && type == QLatin1String("mcp")) {
        s.type = Type::mcp;
        s.serviceId = r.uuid("serviceId");
    }
    // Tested after the branch as well, so a failed read of serviceId refuses the whole source
    // instead of returning an mcp source without its service.
    if (!r.ok())
        return makeErr(r.error());
    return s;
}

// A builtin source leaves serviceId out even if the member is set. That agrees with operator==,
// which ignores serviceId for builtin, so a source written and read back still compares equal.
QJsonObject Tool::ToolSource::toJson() const
{
    json::Writer w(QStringLiteral("ToolSource"));
    if (type == Type::mcp) {
        w.put("type", QStringLiteral("mcp"));
        w.put("serviceId", serviceId);
    } else {
        w.put("type", QStringLiteral("builtin"));
    }
    return w.take();
}

Result<Tool, QString> Tool::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("Tool"));
    Tool t;
    t.id = r.string("id");
    t.name = r.string("name");
    t.description = r.string("description");
    t.isEnabled = r.boolean("isEnabled");
    t.isDefaultEnabled = r.boolean("isDefaultEnabled");
    // The limits and sizes are optional members: an empty one means that the record sets no value
    // of its own, which is not the same as zero. No range is checked here.
    t.maxContentLength = r.optInteger("maxContentLength");
    t.screenshotWidth = r.optInteger("screenshotWidth");
    t.screenshotHeight = r.optInteger("screenshotHeight");
    t.replaceSimilarity = r.optNumber("replaceSimilarity");
    t.source = r.optRecord<ToolSource>("source");
    t.requireConfirmation = r.boolean("requireConfirmation");
    t.attrs = r.optStringMap("attrs");
    if (!r.ok())
        return makeErr(r.error());
    return t;
}

QJsonObject Tool::toJson() const
{
    json::Writer w(QStringLiteral("Tool"));
    w.put("id", id);
    w.put("name", name);
    w.put("description", description);
    w.put("isEnabled", isEnabled);
    w.put("isDefaultEnabled", isDefaultEnabled);
    w.putInteger("maxContentLength", maxContentLength);
    w.putInteger("screenshotWidth", screenshotWidth);
    w.putInteger("screenshotHeight", screenshotHeight);
    w.putNumber("replaceSimilarity", replaceSimilarity);
    w.putRecord("source", source);
    w.put("requireConfirmation", requireConfirmation);
    w.put("attrs", attrs);
    return w.take();
}

// --- MCPTool ----------------------------------------------------------------------------

QString MCPTool::makeId(const QUuid& serviceId, const QString& toolName)
{
    // The service id comes first, so tools of the same name on two services get different ids.
    // UUID text holds no underscore, so the first one always ends the service part, even for a
    // tool named "read_file", whose id is "<SERVICE-UUID>_read_file".
    return json::uuidText(serviceId) + QLatin1Char('_') + toolName;
}

Result<MCPTool, QString> MCPTool::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("MCPTool"));
    MCPTool t;
    // The id is taken as stored and not rebuilt with makeId, so whoever changes serviceId or name
    // must also set the id.
    t.id = r.string("id");
    t.serviceId = r.uuid("serviceId");
    t.name = r.string("name");
    t.description = r.string("description");
    // The required fields are settled before the schema is looked at. From here on nothing goes
    // through the reader's checks, so a bad schema can no longer turn the tool into an error.
    if (!r.ok())
        return makeErr(r.error());

    // The schema is read leniently: anything unusable means "no schema", never an error.
    const QJsonValue data = r.object().value(QLatin1String("inputSchemaData"));
    // A missing key gives an undefined value, which is not a string, so it ends up as "no schema"
    // like a value of the wrong type.
    if (data.isString()) {
        // Without the abort option Qt skips characters that are not base64 and decodes the rest,
        // so damaged text could come out as other bytes. With it the result tests false and the
        // schema stays empty.
        auto decoded = QByteArray::fromBase64Encoding(data.toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (decoded) {
            QJsonParseError err;
            const QJsonDocument doc = QJsonDocument::fromJson(decoded.decoded, &err);
            // Valid JSON is not enough: a text such as [1] parses, but the member holds an object,
            // so an array is dropped as well.
            if (err.error == QJsonParseError::NoError && doc.isObject())
                t.inputSchema = doc.object();
        }
    }
    return t;
}

QJsonObject MCPTool::toJson() const
{
    json::Writer w(QStringLiteral("MCPTool"));
    w.put("id", id);
    w.put("serviceId", serviceId);
    w.put("name", name);
    w.put("description", description);
    // No schema means no key. A schema that is present but empty is still written, as "e30="
    // (base64 of {}), and reads back as an empty object, not as a missing one.
    if (inputSchema)
        w.putBytes("inputSchemaData", QJsonDocument(*inputSchema).toJson(QJsonDocument::Compact));
    return w.take();
}

// --- MCPService -------------------------------------------------------------------------

TEGU_RAW_VALUES(MCPService::MCPMode, {sse, "SSE"}, {httpStream, "HTTP Stream"});

// These texts are what toJson stores under "mode" and what fromJson looks up through modeFromRaw.
// Changing one in the table above leaves services stored with the old text without a matching
// mode.
QString MCPService::rawValue(MCPMode mode) { return rawValueOf(mode); }
std::optional<MCPService::MCPMode> MCPService::modeFromRaw(const QString& raw) { return caseOfRaw<MCPMode>(raw); }
QList<MCPService::MCPMode> MCPService::allModes() { return casesOf<MCPMode>(); }

QString MCPService::boundedError(const QString& text)
{
    // A text of exactly kMaxErrorCharacters units passes unchanged; the cut starts one unit later.
    if (text.size() <= kMaxErrorCharacters)
        return text;
    // Cut by UTF-16 units, not by user-perceived characters: one of those can be megabytes of
    // combining marks. A surrogate pair stays whole.
    qsizetype n = kMaxErrorCharacters - 1;
    // With the limit at 2000, n starts at 1999 to leave one unit for the ellipsis, so the result
    // never exceeds 2000. If unit 1998 is a high surrogate, its partner would be cut off, so n
    // drops to 1998 and the result has 1999 units.
    if (text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n) + QStringLiteral("…");
}

Result<MCPService, QString> MCPService::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("MCPService"));
    MCPService s;
    s.id = r.uuid("id");
    s.name = r.string("name");
    s.url = r.string("url");
    s.mode = r.enumeration<MCPMode>("mode", &MCPService::modeFromRaw);
    // The connection state comes back exactly as it was saved, together with endpoint and
    // sessionId. Nothing is reset here, so a caller that needs a fresh state must clear these
    // fields itself.
    s.isConnected = r.boolean("isConnected");
    s.tools = r.recordList<MCPTool>("tools");
    s.endpoint = r.optString("endpoint");
    s.sessionId = r.optString("sessionId");
    s.createdAt = r.date("createdAt");
    s.lastConnectionTime = r.optDate("lastConnectionTime");
    s.connectionError = r.optString("connectionError");
    s.headers = r.optStringMap("headers");
    if (!r.ok())
        return makeErr(r.error());
    return s;
}

// The header values go into the object as they are, so the rule against logging them holds for
// this result too.
QJsonObject MCPService::toJson() const
{
    json::Writer w(QStringLiteral("MCPService"));
    w.put("id", id);
    w.put("name", name);
    w.put("url", url);
    w.put("mode", rawValue(mode));
    w.put("isConnected", isConnected);
    w.putRecordList("tools", tools);
    w.put("endpoint", endpoint);
    w.put("sessionId", sessionId);
    w.put("createdAt", createdAt);
    w.put("lastConnectionTime", lastConnectionTime);
    w.put("connectionError", connectionError);
    w.put("headers", headers);
    return w.take();
}

// --- SearchEngine -----------------------------------------------------------------------

TEGU_RAW_VALUES(SearchEngine::EngineType, {sogou, "sogou"}, {baidu, "baidu"}, {bing, "bing"}, {google, "google"},
                {duckduckgo, "duckduckgo"}, {tavily, "tavily"}, {exa, "exa"});

// The raw text serves twice: as the stored "engineType" and as the id of a default engine.
QString SearchEngine::rawValue(EngineType type) { return rawValueOf(type); }
std::optional<SearchEngine::EngineType> SearchEngine::engineTypeFromRaw(const QString& raw)
{
    return caseOfRaw<EngineType>(raw);
}
QList<SearchEngine::EngineType> SearchEngine::allEngineTypes() { return casesOf<EngineType>(); }

const QList<SearchEngine>& SearchEngine::defaultEngines()
{
    // Built on the first call and then shared. Callers get a reference to the one constant list
    // and must copy an engine before changing it.
    static const QList<SearchEngine> engines = [] {
        auto make = [](EngineType type, const QString& name, bool enabled) {
            SearchEngine e;
            // The id follows from the type, so Bing has the id "bing" in each installation and a
            // stored list can be matched against this one by id.
            e.id = rawValue(type);
            e.name = name;
            e.isEnabled = enabled;
            e.engineType = type;
            return e;
        };
        // The first three start enabled. Tavily and Exa, the two types isAPIEngine names, have no
        // default entry.
        return QList<SearchEngine>{
            make(EngineType::sogou, QStringLiteral("搜狗"), true),
            make(EngineType::baidu, QStringLiteral("百度"), true),
            make(EngineType::bing, QStringLiteral("Bing"), true),
            make(EngineType::google, QStringLiteral("Google"), false),
            make(EngineType::duckduckgo, QStringLiteral("DuckDuckGo"), false),
        };
    }();
    return engines;
}

Result<SearchEngine, QString> SearchEngine::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("SearchEngine"));
    SearchEngine e;
    e.id = r.string("id");
    e.name = r.string("name");
    e.isEnabled = r.boolean("isEnabled");
    // The type is read from its own key and not derived from the id, because the id of an added
    // engine is a UUID text that says nothing about its type.
    e.engineType = r.enumeration<EngineType>("engineType", &SearchEngine::engineTypeFromRaw);
    e.baseURL = r.optString("baseURL");
    e.apiToken = r.optString("apiToken");
    if (!r.ok())
        return makeErr(r.error());
    return e;
}

QJsonObject SearchEngine::toJson() const
{
    json::Writer w(QStringLiteral("SearchEngine"));
    w.put("id", id);
    w.put("name", name);
    w.put("isEnabled", isEnabled);
    w.put("engineType", rawValue(engineType));
    w.put("baseURL", baseURL);
    w.put("apiToken", apiToken);
    return w.take();
}

// --- Skill, SkillDirectory --------------------------------------------------------------

Result<Skill, QString> Skill::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("Skill"));
    Skill s;
    s.id = r.uuid("id");
    s.name = r.string("name");
    s.description = r.string("description");
    s.path = r.string("path");
    s.directoryId = r.uuid("directoryId");
    s.isEnabled = r.booleanOr("isEnabled", true); // older data lacks the key
    if (!r.ok())
        return makeErr(r.error());
    return s;
}

QJsonObject Skill::toJson() const
{
    json::Writer w(QStringLiteral("Skill"));
    w.put("id", id);
    w.put("name", name);
    w.put("description", description);
    w.put("path", path);
    w.put("directoryId", directoryId);
    // Written whether true or false, so the fallback to true in fromJson matters only for records
    // saved without the key.
    w.put("isEnabled", isEnabled);
    return w.take();
}

Result<SkillDirectory, QString> SkillDirectory::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("SkillDirectory"));
    SkillDirectory d;
    d.id = r.uuid("id");
    d.path = r.string("path");
    // Each skill also stores its own directoryId. It is not compared with the id of the directory
    // it is nested in, so code that builds or moves skills must keep the two equal.
    d.skills = r.recordList<Skill>("skills");
    d.createdAt = r.date("createdAt");
    d.bookmarkData = r.optBytes("bookmarkData");
    if (!r.ok())
        return makeErr(r.error());
    return d;
}

QJsonObject SkillDirectory::toJson() const
{
    json::Writer w(QStringLiteral("SkillDirectory"));
    w.put("id", id);
    w.put("path", path);
    w.putRecordList("skills", skills);
    w.put("createdAt", createdAt);
    // Takes the same putBytes route as the tool schema, so the bytes are stored as base64 text.
    w.putBytes("bookmarkData", bookmarkData);
    return w.take();
}

// --- FileDirectory, FileOperationConfig -------------------------------------------------

Result<FileDirectory, QString> FileDirectory::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("FileDirectory"));
    FileDirectory d;
    d.id = r.uuid("id");
    d.alias = r.string("alias");
    d.path = r.string("path");
    d.createdAt = r.date("createdAt");
    d.bookmarkData = r.optBytes("bookmarkData");
    if (!r.ok())
        return makeErr(r.error());
    return d;
}

QJsonObject FileDirectory::toJson() const
{
    json::Writer w(QStringLiteral("FileDirectory"));
    w.put("id", id);
    w.put("alias", alias);
    w.put("path", path);
    w.put("createdAt", createdAt);
    w.putBytes("bookmarkData", bookmarkData);
    return w.take();
}

Result<FileOperationConfig, QString> FileOperationConfig::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("FileOperationConfig"));
    FileOperationConfig c;
    // The stored list replaces the member's defaults and is not merged with them. A stored []
    // therefore means no rules at all and does not bring "." and "node_modules" back.
    c.exclusionRules = r.stringList("exclusionRules");
    if (!r.ok())
        return makeErr(r.error());
    return c;
}

QJsonObject FileOperationConfig::toJson() const
{
    json::Writer w(QStringLiteral("FileOperationConfig"));
    w.put("exclusionRules", exclusionRules);
    return w.take();
}

} // namespace tegu
