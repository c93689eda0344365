#pragma once
// Tools offered to models, MCP services, search engines, skills and file folders.

#include "platform/result.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

namespace tegu {

struct Tool {
    // Where a tool comes from: stored as {"type":"builtin"} or {"type":"mcp","serviceId":...}.
    struct ToolSource {
        enum class Type { builtin, mcp };
        Type type = Type::builtin;
        QUuid serviceId; // meaningful only for mcp

        static ToolSource builtin() { return {}; }
        static ToolSource mcp(const QUuid& serviceId) { return {Type::mcp, serviceId}; }
        bool isMCP() const { return type == Type::mcp; }

        static Result<ToolSource, QString> fromJson(const QJsonValue& value);
        QJsonObject toJson() const;

        bool operator==(const ToolSource& o) const
        {
            return type == o.type && (type == Type::builtin || serviceId == o.serviceId);
        }
    };

    QString id; // a built-in id ("web-search", ...) or the MCPTool id
    QString name;
    QString description;
    bool isEnabled = false;
    bool isDefaultEnabled = false;
    std::optional<qint64> maxContentLength;
    std::optional<qint64> screenshotWidth;
    std::optional<qint64> screenshotHeight;
    std::optional<double> replaceSimilarity;
    std::optional<ToolSource> source;
    bool requireConfirmation = false;
    std::optional<QMap<QString, QString>> attrs;

    static Result<Tool, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const Tool&) const = default;
};

struct MCPTool {
    QString id; // "<SERVICE-UUID>_<name>"
    QUuid serviceId;
    QString name;
    QString description;
    // Stored under "inputSchemaData" as base64 of the compact JSON text; a missing or
    // damaged value reads as no schema.
    std::optional<QJsonObject> inputSchema;

    static Result<MCPTool, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    static QString makeId(const QUuid& serviceId, const QString& toolName);

    bool operator==(const MCPTool&) const = default;
};

struct MCPService {
    enum class MCPMode { sse, httpStream };
    // The largest JSON text one stored service holds (its tools with their input schemas): a
    // longer one is set aside at the next start, so none is ever stored.
    static constexpr qint64 kMaxStoredBytes = qint64(16) << 20;
    // What a server sets is bounded so that no answer of a server can take the record past
    // kMaxStoredBytes: an endpoint address (as stored, percent-encoded) or a session id longer
    // than this is refused, an error text is cut to kMaxErrorCharacters, and a tool list is kept
    // only with kPeerFieldsReserve to spare for those fields (each escaped at worst).
    static constexpr qsizetype kMaxPeerIdBytes = 8 * 1024;
    static constexpr qsizetype kMaxErrorCharacters = 2000;
    static constexpr qint64 kPeerFieldsReserve = 128 * 1024;
    // An error text as the record keeps it: cut, with an ellipsis, past kMaxErrorCharacters
    // UTF-16 units.
    static QString boundedError(const QString& text);

    QUuid id;
    QString name;
    QString url;
    MCPMode mode = MCPMode::httpStream;
    bool isConnected = false;
    QList<MCPTool> tools;
    std::optional<QString> endpoint;  // SSE: message address from the "endpoint" event
    std::optional<QString> sessionId; // HTTP Stream: "mcp-session-id"
    QDateTime createdAt;
    std::optional<QDateTime> lastConnectionTime;
    std::optional<QString> connectionError;
    std::optional<QMap<QString, QString>> headers; // may hold secrets: never log the values

    static Result<MCPService, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    static QString rawValue(MCPMode mode); // "SSE", "HTTP Stream"
    static std::optional<MCPMode> modeFromRaw(const QString& raw);
    static QList<MCPMode> allModes();

    bool operator==(const MCPService&) const = default;
};

struct SearchEngine {
    enum class EngineType { sogou, baidu, bing, google, duckduckgo, tavily, exa };

    QString id; // the type's raw text for the default engines, else a UUID text
    QString name;
    bool isEnabled = false;
    EngineType engineType = EngineType::sogou;
    std::optional<QString> baseURL;
    std::optional<QString> apiToken;

    static Result<SearchEngine, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    static QString rawValue(EngineType type); // the case name
    static std::optional<EngineType> engineTypeFromRaw(const QString& raw);
    static QList<EngineType> allEngineTypes();
    static bool isAPIEngine(EngineType type) { return type == EngineType::tavily || type == EngineType::exa; }

    // The five page engines every installation has, in this order.
    static const QList<SearchEngine>& defaultEngines();

    bool operator==(const SearchEngine&) const = default;
};

struct Skill {
    QUuid id;
    QString name;
    QString description;
    QString path; // full path of the SKILL.md file
    QUuid directoryId;
    bool isEnabled = true; // default for older data

    static Result<Skill, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const Skill&) const = default;
};

struct SkillDirectory {
    QUuid id;
    QString path;
    QList<Skill> skills;
    QDateTime createdAt;
    std::optional<QByteArray> bookmarkData;

    static Result<SkillDirectory, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const SkillDirectory&) const = default;
};

struct FileDirectory {
    QUuid id;
    QString alias;
    QString path;
    QDateTime createdAt;
    std::optional<QByteArray> bookmarkData;

    static Result<FileDirectory, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const FileDirectory&) const = default;
};

struct FileOperationConfig {
    QStringList exclusionRules{QStringLiteral("."), QStringLiteral("node_modules")};

    static Result<FileOperationConfig, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const FileOperationConfig&) const = default;
};

} // namespace tegu
