#include "views/message/message_formats.h"

#include "platform/text.h"

#include <QTimeZone>
#include <algorithm>
#include <cmath>

namespace tegu::message_formats {

namespace {
// Whole seconds toward zero; a value that is not a finite 64-bit count reads as 0.
qint64 wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18)
        return 0;
    return qint64(std::trunc(seconds));
}
} // namespace

QString displayText(const Message& message, const std::optional<QString>& streamingContent)
{
    if (message.actions && !message.actions->isEmpty())
        return QString();
    if (streamingContent) {
        const QString trimmed = text::trimWhitespaceAndNewlines(*streamingContent);
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return message.content;
}

bool hasStreamedText(const std::optional<QString>& streamingContent)
{
    // looked at, not trimmed: a trimmed copy of a streamed text of megabytes at every piece
    if (!streamingContent)
        return false;
    return std::any_of(streamingContent->cbegin(), streamingContent->cend(),
                       [](QChar c) { return !text::isWhitespaceOrNewline(c); });
}

QString cutWithEllipsis(const QString& s, qsizetype n)
{
    // Decided on the first n characters alone: a text of megabytes costs what its cut costs.
    if (s.size() <= n)
        return s;
    const QString head = text::graphemePrefix(s, n);
    return head.size() == s.size() ? s : head + QStringLiteral("...");
}

QString peerText(const QString& text) { return cutWithEllipsis(text, kMaxPeerTextChars); }

QString reasoningPreview(const QString& reasoning)
{
    const QString head = text::graphemePrefix(reasoning, 5);
    // counted over its first clusters only: the preview follows every streamed piece of a
    // reasoning that may run to megabytes
    const bool longer = text::graphemeCount(text::graphemePrefix(reasoning, 6)) >= 6;
    const QString tail = longer ? text::graphemeSuffix(reasoning, 15) : QString();
    QString line = QStringLiteral("思考中：") + head;
    if (!tail.isEmpty())
        line += QStringLiteral("...") + tail;
    line.remove(QLatin1Char('\n'));
    return line;
}

QString shownReasoning(const QString& reasoning)
{
    constexpr qsizetype kShown = 100'000;
    if (reasoning.size() <= kShown)
        return reasoning;
    // never half of a surrogate pair
    const qsizetype n = reasoning.at(kShown - 1).isHighSurrogate() ? kShown - 1 : kShown;
    return reasoning.left(n) + QStringLiteral("\n\n……（内容过长，这里只显示前 %1 个字符；完整内容可用上方的“复制全部”取得）").arg(n);
}

bool isCollapsible(const QString& displayText)
{
    // more than three lines: three line breaks, found without splitting a text of any length
    qsizetype at = -1;
    for (int i = 0; i < 3; ++i)
        if ((at = displayText.indexOf(QLatin1Char('\n'), at + 1)) < 0)
            return false;
    return true;
}

QString timeText(const QDateTime& when)
{
    // hour and minute whatever the locale: the C locale's short format would add seconds
    return when.toLocalTime().time().toString(QStringLiteral("HH:mm"));
}

QString tokenCountLabel(qint64 inputTokens, qint64 outputTokens)
{
    return QString::number(inputTokens + outputTokens) + QStringLiteral(" tokens");
}

QString memoryCountLabel(qsizetype count) { return QString::number(count) + QStringLiteral("条记忆"); }

QString memoryScore(double similarity)
{
    // QString::number is locale-independent: a full stop whatever the user's locale.
    return QStringLiteral("匹配度: ") + QString::number(similarity, 'f', 2);
}

QString memoryText(const QString& content) { return cutWithEllipsis(content, 16); }

QString durationLine(double seconds, const std::optional<qint64>& status)
{
    QString line = QStringLiteral("耗时 ") + QString::number(wholeSeconds(seconds)) + QStringLiteral("s");
    if (status)
        line += QStringLiteral(" (") + QString::number(*status) + QStringLiteral(")");
    return line;
}

QString executionDuration(const std::optional<double>& seconds)
{
    if (!seconds)
        return QStringLiteral("执行中");
    const qint64 s = wholeSeconds(*seconds);
    if (s < 60)
        return QString::number(s) + QStringLiteral("s");
    if (s < 3600)
        return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1h %2m").arg(s / 3600).arg((s % 3600) / 60);
}

QString executionDate(const QDateTime& when)
{
    return text::formatDateTime(when);
}

QString executionOutcome(ActionExecution::ExecutionStatus status)
{
    return status == ActionExecution::ExecutionStatus::success ? QStringLiteral("子代理任务执行完成")
                                                               : QStringLiteral("子代理任务执行失败");
}

QString nodeText(const QString& content) { return cutWithEllipsis(text::trimWhitespaceAndNewlines(content), 300); }

QString roleBadge(Message::MessageRole role)
{
    switch (role) {
    case Message::MessageRole::user:
        return QStringLiteral("用户");
    case Message::MessageRole::assistant:
        return QStringLiteral("助手");
    case Message::MessageRole::system:
    case Message::MessageRole::tool:
        break;
    }
    return QStringLiteral("工具");
}

QString tenthsSeconds(double seconds) { return QString::number(seconds, 'f', 1) + QStringLiteral("s"); }

QString characterCount(const QString& s) { return QString::number(text::graphemeCount(s)) + QStringLiteral(" 字符"); }

} // namespace tegu::message_formats
