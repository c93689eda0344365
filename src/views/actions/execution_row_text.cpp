/*
 * Turns run records into the strings and maps that a history row and its result cards show.
 * summaryLine joins the short texts for a row, while resultCard nests maps and lists for one
 * message result, reusing tokenLine and durationText. The functions keep no state. Values that are
 * not known become empty strings, or their part is left out, so the view gets the same keys for
 * each card.
 */
#include "views/actions/execution_row_text.h"

#include "platform/text.h"

#include <QVariantList>

namespace tegu::ExecutionRowText {

namespace {
const QString kNotification = QStringLiteral("系统消息提示");
} // namespace

QString statusText(ActionExecution::ExecutionStatus status) { return ActionExecution::rawValue(status); }

// failed leaves the switch and shares the final return, so a value outside the three cases is red
// too.
QString statusColor(ActionExecution::ExecutionStatus status)
{
    switch (status) {
    case ActionExecution::ExecutionStatus::running:
        return QStringLiteral("blue");
    case ActionExecution::ExecutionStatus::success:
        return QStringLiteral("green");
    case ActionExecution::ExecutionStatus::failed:
        break;
    }
    return QStringLiteral("red");
}

// One decimal, rounded: 2.34 gives "2.3s" and 0.04 gives "0.0s".
QString durationText(double seconds) { return QString::asprintf("%.1fs", seconds); }

QString summaryLine(const ActionExecution& execution)
{
    // The status is the one part that is there in each case; a run with no duration and no results
    // shows it alone, without a separator.
    QString line = statusText(execution.status);
    if (execution.duration)
        line += QStringLiteral(" • ") + durationText(*execution.duration);
    if (!execution.messageResults.isEmpty())
        line += QStringLiteral(" • %1个步骤").arg(execution.messageResults.size());
    return line;
}

QString startText(const QDateTime& start)
{
    return text::formatDateTime(start);
}

QString tokenLine(const ActionExecution::MessageResult& result)
{
    // Both counts must be present, as the total is their sum; a count of zero is still a known
    // count.
    if (!result.inputTokens || !result.outputTokens)
        return {};
    // Each arg call fills the lowest numbered marker left, so the order must stay total, input,
    // output.
    return QStringLiteral("%1 tokens (%2↑ %3↓)")
        .arg(*result.inputTokens + *result.outputTokens)
        .arg(*result.inputTokens)
        .arg(*result.outputTokens);
}

QVariantMap resultCard(const ActionExecution::MessageResult& result)
{
    const bool assistant = result.role == Message::MessageRole::assistant;
    QVariantMap card;
    card.insert(QStringLiteral("id"), result.id.toString(QUuid::WithoutBraces));
    // Only the user role gets its own name; each other role is shown as AI.
    card.insert(QStringLiteral("speaker"),
                result.role == Message::MessageRole::user ? QStringLiteral("用户") : QStringLiteral("AI"));
    card.insert(QStringLiteral("content"), result.content);
    card.insert(QStringLiteral("tokenLine"), tokenLine(result));
    card.insert(QStringLiteral("durationLine"),
                result.duration ? QStringLiteral("耗时: ") + durationText(*result.duration) : QString());
    QVariantList memories;
    // Memories and tool calls are read for assistant results only; for other roles both lists stay
    // empty in the card.
    if (assistant && result.usedMemories) {
        // Counts from 1 and is raised while the map's first entry is built. Braced entries are
        // evaluated in order, so divider sees the raised value: of two memories the first gives 1
        // < 2, true, and the last 2 < 2, false. Moving the position entry below divider would
        // break this.
        int position = 0;
        for (const Message::UsedMemory& m : *result.usedMemories)
            memories.append(QVariantMap{{QStringLiteral("position"), QStringLiteral("#%1").arg(++position)},
                                        {QStringLiteral("content"), m.content},
                                        {QStringLiteral("similarity"), QString::asprintf("%.2f", m.similarity)},
                                        {QStringLiteral("divider"), position < result.usedMemories->size()}});
    }
    // Empty rather than a count of zero when there are no memories.
    card.insert(QStringLiteral("memoryCount"), memories.isEmpty() ? QString() : QStringLiteral("%1条记忆").arg(memories.size()));
    card.insert(QStringLiteral("memories"), memories);
    QVariantList tools;
    if (assistant && result.toolCalls) {
        for (const Message::ToolCallInfo& call : *result.toolCalls) {
            QString label = call.toolName;
            // A notification shows no time even when one is recorded; another tool with 1.2
            // seconds gets its name followed by "(1.2s)".
            if (call.duration && call.toolName != kNotification)
                label += QStringLiteral("(") + durationText(*call.duration) + QStringLiteral(")");
            // Defaults for tools not named below. The branches compare the tool's display name
            // exactly, so a renamed tool falls back to these texts.
            QString title = QStringLiteral("工具结果"), queryLabel = QStringLiteral("查询：");
            if (call.toolName == QStringLiteral("网络搜索")) {
                title = QStringLiteral("搜索结果");
                queryLabel = QStringLiteral("搜索词：");
            } else if (call.toolName == QStringLiteral("网页内容获取")) {
                title = QStringLiteral("网页内容");
                queryLabel = QStringLiteral("网址：");
            } else if (call.toolName == kNotification) {
                title = QStringLiteral("通知消息");
                queryLabel = QStringLiteral("消息：");
            }
            QVariantList results;
            // A missing list and an empty one both leave results empty; hasResults below is what
            // tells them apart.
            if (call.results) {
                for (qsizetype i = 0; i < call.results->size(); ++i) {
                    const Message::SearchResult& r = call.results->at(i);
                    // The divider is true for all but the last entry: with three results, i = 2
                    // gives 3 < 3, false.
                    results.append(QVariantMap{{QStringLiteral("title"), r.title},
                                               {QStringLiteral("description"), r.description},
                                               {QStringLiteral("url"), r.url},
                                               {QStringLiteral("divider"), i + 1 < call.results->size()}});
                }
            }
            // durationText repeats the bracketed time at the end of label as a value of its own,
            // under the same condition; change the two together.
            tools.append(QVariantMap{{QStringLiteral("id"), call.id.toString(QUuid::WithoutBraces)},
                                     {QStringLiteral("toolName"), call.toolName},
                                     {QStringLiteral("durationText"),
                                      call.duration && call.toolName != kNotification
                                          ? QStringLiteral("(") + durationText(*call.duration) + QStringLiteral(")")
                                          : QString()},
                                     {QStringLiteral("label"), label},
                                     {QStringLiteral("title"), title},
                                     {QStringLiteral("queryLabel"), queryLabel},
                                     {QStringLiteral("query"), call.query},
                                     // an empty list still shows its (empty) results pane
                                     {QStringLiteral("hasResults"), call.results.has_value()},
                                     {QStringLiteral("results"), results}});
        }
    }
    card.insert(QStringLiteral("tools"), tools);
    return card;
}

} // namespace tegu::ExecutionRowText
