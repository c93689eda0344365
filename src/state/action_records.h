#pragma once
// Saved actions with their cron triggers and run history, and counted usage events.
//
// message.h only forward-declares ActionExecution (a message can carry sub-agent runs);
// this header needs Message complete for the action's messages and a run's results.

#include "platform/result.h"
#include "state/message.h"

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

struct ActionTrigger {
    enum class TriggerType { cron };

    QUuid id;
    TriggerType type = TriggerType::cron;
    QString cronExpression;
    bool isEnabled = true;
    QDateTime createdAt;

    static Result<ActionTrigger, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    static QString rawValue(TriggerType type); // "定时触发"
    static std::optional<TriggerType> triggerTypeFromRaw(const QString& raw);
    static QList<TriggerType> allTriggerTypes();

    bool operator==(const ActionTrigger&) const = default;
};

struct ActionExecution {
    enum class ExecutionStatus { running, success, failed };

    // One message a run produced.
    struct MessageResult {
        QUuid id;
        Message::MessageRole role = Message::MessageRole::assistant;
        QString content;
        std::optional<qint64> inputTokens;
        std::optional<qint64> outputTokens;
        std::optional<double> duration;
        std::optional<QList<Message::UsedMemory>> usedMemories;
        std::optional<QList<Message::ToolCallInfo>> toolCalls;

        static Result<MessageResult, QString> fromJson(const QJsonValue& value);
        QJsonObject toJson() const;

        bool operator==(const MessageResult&) const = default;
    };

    QUuid id;
    QUuid actionId;
    QDateTime startTime;
    std::optional<QDateTime> endTime;  // absent while running
    std::optional<double> duration;    // seconds; absent while running
    ExecutionStatus status = ExecutionStatus::running;
    QList<MessageResult> messageResults;

    static Result<ActionExecution, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    static QString rawValue(ExecutionStatus status); // "执行中", "成功", "失败"
    static std::optional<ExecutionStatus> statusFromRaw(const QString& raw);
    static QList<ExecutionStatus> allStatuses();

    bool operator==(const ActionExecution&) const = default;
};

struct Action {
    QUuid id;
    QString name;
    QList<Message> messages;
    std::optional<QUuid> selectedModelId;
    QStringList selectedToolIds;          // a set, stored as an array
    QList<QUuid> selectedMemoryLibraryIds; // a set, stored as an array
    QString systemPrompt;
    qint64 contextCount = 0;
    double memorySimilarityThreshold = 0;
    qint64 maxMemoryCount = 0;
    bool isScheduled = false;
    std::optional<QDateTime> scheduleTime;
    QList<ActionTrigger> triggers;     // in the order added
    QList<ActionExecution> executions; // newest first
    QDateTime createdAt;

    static Result<Action, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    bool operator==(const Action&) const = default;
};

struct StatisticsRecord {
    enum class RecordType { chatCreated, messageExchange, actionExecuted, toolCall };

    QUuid id;
    QDateTime timestamp;
    RecordType type = RecordType::chatCreated;
    std::optional<QUuid> modelId;
    std::optional<QString> modelName;
    std::optional<qint64> inputTokens;
    std::optional<qint64> outputTokens;
    std::optional<qint64> memoryCount;
    std::optional<qint64> toolCallCount;
    std::optional<QMap<QString, qint64>> toolCallsByName;

    static Result<StatisticsRecord, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;

    static QString rawValue(RecordType type); // the case name
    static std::optional<RecordType> recordTypeFromRaw(const QString& raw);
    static QList<RecordType> allRecordTypes();

    bool operator==(const StatisticsRecord&) const = default;
};

} // namespace tegu
