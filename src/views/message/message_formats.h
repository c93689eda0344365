#pragma once
// The texts a message row shows, as pure functions of the message, so that every rule is
// tested without a window. Character counts are user-perceived characters.

#include "state/action_records.h"
#include "state/message.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace tegu::message_formats {

// The text a row shows, copies and reads aloud: empty for a message carrying sub-agent
// runs, else the streamed text trimmed when it has any, else the content as stored.
QString displayText(const Message& message, const std::optional<QString>& streamingContent);
// A streamed text counts only once it has a character that is not blank.
bool hasStreamedText(const std::optional<QString>& streamingContent);
// The first n characters followed by "..." when the text has more than n, else the text.
QString cutWithEllipsis(const QString& text, qsizetype n);
// What a card or row shows of a text a peer or a model chose (a tool's name, arguments, an
// error, a result's title or address, a task's name, a notice quoting a server): its first
// kMaxPeerTextChars characters; the record keeps the whole.
inline constexpr qsizetype kMaxPeerTextChars = 2000;
QString peerText(const QString& text);
// "思考中：" + the first 5 characters [+ "..." + the last 15 when it has 6 or more], without line breaks.
QString reasoningPreview(const QString& reasoning);
// More than three pieces at "\n": long enough to collapse.
// The reasoning as its sheet shows it: its first part when it is long (laid out in one text
// item, megabytes of it would hold the window).
QString shownReasoning(const QString& reasoning);
bool isCollapsible(const QString& displayText);
// Hour and minute in the conventions of the locale, local time.
QString timeText(const QDateTime& when);
// "1234 tokens".
QString tokenCountLabel(qint64 inputTokens, qint64 outputTokens);
// "3条记忆".
QString memoryCountLabel(qsizetype count);
// "匹配度: 0.88", always with a full stop.
QString memoryScore(double similarity);
// A used memory's text in the popover: cut at 16 characters.
QString memoryText(const QString& content);
// "耗时 12s (200)", "耗时 12s"; the fraction is dropped.
QString durationLine(double seconds, const std::optional<qint64>& status);
// "45s", "1m 5s", "2h 0m"; "执行中" without a duration.
QString executionDuration(const std::optional<double>& seconds);
// Medium date and time in zh_CN, local time.
QString executionDate(const QDateTime& when);
// "子代理任务执行完成" for a successful run, "子代理任务执行失败" otherwise.
QString executionOutcome(ActionExecution::ExecutionStatus status);
// A node's text: trimmed, cut at 300 characters.
QString nodeText(const QString& content);
// "用户", "助手", "工具".
QString roleBadge(Message::MessageRole role);
// "%.1f" + "s".
QString tenthsSeconds(double seconds);
// "12 字符".
QString characterCount(const QString& text);

} // namespace tegu::message_formats
