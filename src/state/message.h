#pragma once
// One entry of a conversation with everything the chat screen shows under it.
//
// ActionExecution (sub-agent runs attached to a message) is only forward-declared here:
// it carries message parts itself, so it lives in action_records.h, and Message's copy,
// move, destruction and comparison are defined out of line where it is complete.

#include "platform/result.h"
#include "state/task_status.h"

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

struct ActionExecution;

struct Message {
    enum class MessageRole { user, assistant, system, tool };

    struct SearchResult {
        QString title;
        QString description;
        QString url;

        static Result<SearchResult, QString> fromJson(const QJsonValue& value);
        QJsonObject toJson() const;
        bool operator==(const SearchResult&) const = default;
    };

    struct UsedMemory {
        QString content;
        double similarity = 0;

        static Result<UsedMemory, QString> fromJson(const QJsonValue& value);
        QJsonObject toJson() const;
        bool operator==(const UsedMemory&) const = default;
    };

    // A tool call exactly as the model's reply requested it.
    struct OriginToolCall {
        QString id; // the model's own identifier of the call
        QString name;
        QString arguments;

        static Result<OriginToolCall, QString> fromJson(const QJsonValue& value);
        QJsonObject toJson() const;
        bool operator==(const OriginToolCall&) const = default;
    };

    struct CachedImage {
        QString originalPath;
        QString thumbnailPath;

        static Result<CachedImage, QString> fromJson(const QJsonValue& value);
        QJsonObject toJson() const;
        bool operator==(const CachedImage&) const = default;
    };

    struct CachedVideo {
        QString videoPath;
        double duration = 0;

        static Result<CachedVideo, QString> fromJson(const QJsonValue& value);
        QJsonObject toJson() const;
        bool operator==(const CachedVideo&) const = default;
    };

    // One tool call as shown under a message.
    struct ToolCallInfo {
        enum class ConfirmationState { pending, approved, rejected };

        struct TaskNode {
            QString name;
            TaskStatus status = TaskStatus::pending;
            QString detail;

            static Result<TaskNode, QString> fromJson(const QJsonValue& value);
            QJsonObject toJson() const;
            bool operator==(const TaskNode&) const = default;
        };

        struct TaskInfo {
            qint64 taskId = 0;
            QString taskName;
            qint64 nodeCount = 0;
            QList<TaskNode> nodes;

            static Result<TaskInfo, QString> fromJson(const QJsonValue& value);
            QJsonObject toJson() const;
            bool operator==(const TaskInfo&) const = default;
        };

        QUuid id;
        QString toolName;
        QString query;
        std::optional<QString> args;
        bool isLoading = false;
        std::optional<QList<SearchResult>> results;
        std::optional<double> duration;
        std::optional<QString> error;
        std::optional<QString> screenshotData; // older inline form (base64 image)
        std::optional<QString> screenshotPath;
        std::optional<ConfirmationState> confirmationState; // absent: needs no approval
        std::optional<QString> confirmationMessage;
        std::optional<TaskInfo> taskInfo;
        std::optional<qint64> processId;
        // "messageid", and for commands "pid", "status", "output", "waitingForCompletion", ...
        std::optional<QMap<QString, QString>> infos;

        static Result<ToolCallInfo, QString> fromJson(const QJsonValue& value);
        QJsonObject toJson() const;
        bool operator==(const ToolCallInfo&) const = default;

        static QString rawValue(ConfirmationState state); // "pending", "approved", "rejected"
        static std::optional<ConfirmationState> confirmationStateFromRaw(const QString& raw);
        static QList<ConfirmationState> allConfirmationStates();
    };

    QUuid id;
    MessageRole role = MessageRole::user;
    QString content;
    QDateTime timestamp;
    bool isLoading = false;
    std::optional<QString> tool_call_id;
    std::optional<QString> reasoningContent;
    std::optional<qint64> inputTokens;
    std::optional<qint64> outputTokens;
    std::optional<double> duration; // seconds the model call took
    std::optional<qint64> status;
    std::optional<QDateTime> firstResponseTime;
    std::optional<QList<UsedMemory>> usedMemories;
    std::optional<QList<ToolCallInfo>> toolCalls;
    std::optional<QList<OriginToolCall>> originToolCalls;
    std::optional<QString> displayMsg; // shown in place of content
    std::optional<QStringList> images; // data URLs of attached images
    std::optional<QStringList> responseImages;
    std::optional<QList<CachedImage>> cachedImages;
    std::optional<QList<CachedVideo>> cachedVideos;
    std::optional<QStringList> videoUrls;
    std::optional<QUuid> modelId;
    std::optional<QString> parsedMarkdownJSON; // opaque cached Markdown JSON text
    std::optional<QList<ActionExecution>> actions; // complete type: state/action_records.h
    std::optional<QString> name; // group-chat member who wrote it

    Message();
    // Arguments in the fixed order the callers use; status and actions are set later.
    Message(QUuid id, MessageRole role, QString content, std::optional<QString> displayMsg = std::nullopt,
            QDateTime timestamp = QDateTime::currentDateTimeUtc(), bool isLoading = false,
            std::optional<qint64> inputTokens = std::nullopt, std::optional<qint64> outputTokens = std::nullopt,
            std::optional<double> duration = std::nullopt,
            std::optional<QDateTime> firstResponseTime = std::nullopt,
            std::optional<QList<UsedMemory>> usedMemories = std::nullopt,
            std::optional<QList<ToolCallInfo>> toolCalls = std::nullopt,
            std::optional<QList<OriginToolCall>> originToolCalls = std::nullopt,
            std::optional<QStringList> images = std::nullopt, std::optional<QStringList> responseImages = std::nullopt,
            std::optional<QList<CachedImage>> cachedImages = std::nullopt,
            std::optional<QList<CachedVideo>> cachedVideos = std::nullopt,
            std::optional<QStringList> videoUrls = std::nullopt, std::optional<QUuid> modelId = std::nullopt,
            std::optional<QString> parsedMarkdownJSON = std::nullopt,
            std::optional<QString> tool_call_id = std::nullopt,
            std::optional<QString> reasoningContent = std::nullopt, std::optional<QString> name = std::nullopt);
    Message(const Message&);
    Message(Message&&) noexcept;
    Message& operator=(const Message&);
    Message& operator=(Message&&) noexcept;
    ~Message();

    bool operator==(const Message& other) const;

    static Result<Message, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    static QString rawValue(MessageRole role); // "user", "assistant", "system", "tool"
    static std::optional<MessageRole> roleFromRaw(const QString& raw);
    static QList<MessageRole> allRoles();
};

} // namespace tegu
