/*
 * Turns one tool-call record into the texts and flags of its card, and follows a running command.
 * setToolCall replaces the record, announces it and starts or stops a repeating timer, whose ticks
 * update the elapsed seconds and at intervals ask whether the process still runs. When a command
 * ends, is aborted or goes to the background, the model leaves its own record alone and emits a
 * changed copy; the card shows the new state once setToolCall brings it back. Those copies go out
 * only if setActions has switched on the matching action.
 */
#include "views/message/tool_call_card_model.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "views/message/command_process_control.h"
#include "tools/executors/command_executor.h"
#include "views/message/message_formats.h"

#include <QPointer>
#include <cmath>

namespace tegu {

namespace {
const QString kStatusKey = QStringLiteral("status");
const QString kWaitingKey = QStringLiteral("waitingForCompletion");
const QString kOutputKey = QStringLiteral("output");
const QString kStartTimeKey = QStringLiteral("startTime");
// Set with "status" = "stopped" when the user aborted, so that the record reads as aborted
// whatever result the executor writes afterwards.
const QString kAbortedKey = QStringLiteral("aborted");
const QString kNotifyTool = QStringLiteral("系统消息提示");
const QString kSearchTool = QStringLiteral("网络搜索");

// The members point to UTF-8 literals, so they are read through QString::fromUtf8.
struct Verbs {
    const char* loading;
    const char* finished;
    const char* failed;
};

// Absent for a tool without wording of its own; the three verb methods then build a general
// phrase.
std::optional<Verbs> fixedVerbs(const QString& toolName)
{
    if (toolName == QStringLiteral("网页内容获取"))
        return Verbs{"正在浏览内容", "内容获取完成", "内容获取失败"};
    if (toolName == QStringLiteral("网页截图"))
        return Verbs{"正在截图", "截图完成", "截图失败"};
    if (toolName == kNotifyTool)
        return Verbs{"正在提示", "已提示", "提示失败"};
    return std::nullopt;
}

QString quoted(const QString& s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

// A decimal number as written by the executor: no blanks, nothing after it.
std::optional<double> parseStartTime(const QString& s)
{
    if (s.isEmpty() || s.front().isSpace())
        return std::nullopt;
    bool ok = false;
    const double v = s.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

qint64 wholeSecondsBetween(double start, double now)
{
    const double d = now - start;
    // Converting a double beyond the qint64 range is undefined. That range ends near 9.22e18, so
    // this limit stays just inside it, and a larger difference counts as 0.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
        return 0;
    // Cuts toward zero: a start of 100.0 and a clock at 104.9 give 4, and a start half a second
    // ahead of the clock gives 0.
    return qint64(std::trunc(d));
}

bool isNewline(QChar c)
{
    // CR and LF count separately, so "\r\n" leaves an empty piece between them, which
    // previewOfOutput skips.
    const char16_t u = c.unicode();
    return u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x85 || u == 0x2028 || u == 0x2029;
}
} // namespace

ToolCallCardModel::ToolCallCardModel(QObject* parent) : QObject(parent) {}

ToolCallCardModel::~ToolCallCardModel() = default;

void ToolCallCardModel::setToolCall(const Message::ToolCallInfo& call)
{
    // Read before the record is replaced, because only the step from loading to not loading stops
    // the timer here.
    const bool wasLoading = m_call.isLoading;
    m_call = call;
    emit toolCallChanged();
    emit actionsChanged();
    emit elapsedChanged();
    // The second branch catches a start time that arrives with a later record. startElapsedTimer
    // itself checks that the command is loading, and a running timer is not restarted by each
    // update.
    if (wasLoading && !m_call.isLoading)
        stopElapsedTimer();
    else if (m_shown && !m_timer)
        startElapsedTimer();
}

void ToolCallCardModel::setToolCallVariant(const QVariant& value)
{
    // A value that holds no tool call is ignored and the old record stays.
    if (value.canConvert<Message::ToolCallInfo>())
        setToolCall(value.value<Message::ToolCallInfo>());
}

void ToolCallCardModel::setMaxResultDescLength(int n)
{
    if (n == m_maxResultDescLength)
        return;
    // results() cuts its descriptions to this length, so a new limit is announced as a change of
    // the call.
    m_maxResultDescLength = n;
    emit toolCallChanged();
}

void ToolCallCardModel::setActions(bool approve, bool alwaysApprove, bool reject, bool abort, bool background)
{
    // Approve and reject together decide whether a pending call gets its bar. Abort and background
    // decide whether the changed records are emitted at all.
    m_hasApprove = approve;
    m_hasAlwaysApprove = alwaysApprove;
    m_hasReject = reject;
    m_hasAbort = abort;
    m_hasBackground = background;
    emit actionsChanged();
}

// --- texts ------------------------------------------------------------------------------------

QString ToolCallCardModel::loadingVerb(const QString& toolName)
{
    if (const auto v = fixedVerbs(toolName))
        return QString::fromUtf8(v->loading);
    return toolName == kCommandTool ? QStringLiteral("正在执行命令") : QStringLiteral("正在处理");
}

QString ToolCallCardModel::finishedVerb(const QString& toolName)
{
    if (const auto v = fixedVerbs(toolName))
        return QString::fromUtf8(v->finished);
    return shownText(toolName) + QStringLiteral("已完成");
}

QString ToolCallCardModel::failedVerb(const QString& toolName)
{
    if (const auto v = fixedVerbs(toolName))
        return QString::fromUtf8(v->failed);
    return shownText(toolName) + QStringLiteral("执行失败");
}

QString ToolCallCardModel::previewOfOutput(const QString& output)
{
    // Only the first and the last non-empty piece matter: found from either end, without
    // splitting the whole output.
    const QStringView all(output);
    qsizetype firstBegin = 0;
    while (firstBegin < all.size() && isNewline(all[firstBegin]))
        ++firstBegin;
    // Empty output, or nothing but line breaks. Past this point at least one character is not a
    // break, which is why the backward loops below need no bounds check.
    if (firstBegin == all.size())
        return QStringLiteral("...");
    qsizetype firstEnd = firstBegin;
    while (firstEnd < all.size() && !isNewline(all[firstEnd]))
        ++firstEnd;
    qsizetype lastEnd = all.size();
    while (isNewline(all[lastEnd - 1]))
        --lastEnd;
    QString preview = all.sliced(firstBegin, firstEnd - firstBegin).toString();
    // Equal ends mean a single piece. For "a\nb\nc\n" firstEnd is 1 and lastEnd is 5, so the last
    // piece is "c" and the preview "a...c".
    if (lastEnd > firstEnd) {
        qsizetype lastBegin = lastEnd;
        while (!isNewline(all[lastBegin - 1]))
            --lastBegin;
        preview += QStringLiteral("...");
        preview += all.sliced(lastBegin, lastEnd - lastBegin);
    }
    // The limit applies to the joined text, not to each piece.
    return message_formats::cutWithEllipsis(preview, 20);
}

QString ToolCallCardModel::shownText(const QString& text) { return message_formats::peerText(text); }

// QUuid writes lower-case digits, so ids compared with this one must be in upper case too.
QString ToolCallCardModel::toolCallId() const { return m_call.id.toString(QUuid::WithoutBraces).toUpper(); }

QString ToolCallCardModel::statusRow() const
{
    // The first match wins, so the order of the tests matters: a call that is loading reads as
    // "loading" even while its confirmation is pending.
    if (m_call.isLoading)
        return QStringLiteral("loading");
    // a call refused or still waiting for the user has run nothing: the confirmation area
    // speaks for it, never a success mark
    if (m_call.confirmationState == Message::ToolCallInfo::ConfirmationState::rejected)
        return QStringLiteral("rejected");
    if (m_call.confirmationState == Message::ToolCallInfo::ConfirmationState::pending)
        return QStringLiteral("pending");
    // stopped by the user: the failure the killed process reports afterwards is not the
    // story, and neither is success
    if (isAborted())
        return QStringLiteral("stopped");
    if (m_call.error)
        return QStringLiteral("error");
    if (m_call.taskInfo)
        return QStringLiteral("task");
    if (!m_call.screenshotData && !m_call.screenshotPath)
        return QStringLiteral("result");
    return QStringLiteral("screenshot");
}

QString ToolCallCardModel::fullLoadingLabel() const
{
    return loadingVerb(m_call.toolName) + QLatin1Char(' ') + quoted(shownText(m_call.query));
}

QString ToolCallCardModel::loadingLabel() const { return message_formats::cutWithEllipsis(fullLoadingLabel(), 30); }

// The button appears just when the cut changed the label; a label that fits already shows
// everything.
bool ToolCallCardModel::showsDetailButton() const { return loadingLabel() != fullLoadingLabel(); }

bool ToolCallCardModel::showsCommandBlock() const { return isCommand() && m_call.processId.has_value(); }

QString ToolCallCardModel::pidText() const
{
    return m_call.processId ? QStringLiteral("PID: ") + QString::number(*m_call.processId) : QString();
}

QString ToolCallCardModel::elapsedText() const { return QString::number(m_elapsed) + QStringLiteral("s"); }

QString ToolCallCardModel::infosValue(const QString& key) const
{
    // A missing map and a missing key both read as an empty string, so callers cannot tell them
    // from an empty value.
    return m_call.infos ? m_call.infos->value(key) : QString();
}

QString ToolCallCardModel::outputPreview() const
{
    const QString output = infosValue(kOutputKey);
    return output.isEmpty() ? QString() : previewOfOutput(output);
}

bool ToolCallCardModel::showsBackgroundButton() const
{
    // m_elapsed holds whole seconds, so the button can first appear at 5. It goes away once the
    // waiting key is no longer "true", as in the record that stopWaiting emits.
    return showsCommandBlock() && m_elapsed > 4 && infosValue(kWaitingKey) == QLatin1String("true");
}

QString ToolCallCardModel::errorText() const
{
    return m_call.error ? failedVerb(m_call.toolName) + QStringLiteral(": ") + shownText(*m_call.error) : QString();
}

QString ToolCallCardModel::taskTitle() const
{
    if (!m_call.taskInfo)
        return QString();
    return QStringLiteral("已创建任务 ") + quoted(shownText(m_call.taskInfo->taskName)) + QStringLiteral("，共 ")
        + QString::number(m_call.taskInfo->nodeCount) + QStringLiteral(" 个步骤");
}

QStringList ToolCallCardModel::taskNodes() const
{
    QStringList out;
    if (!m_call.taskInfo)
        return out;
    for (qsizetype i = 0; i < m_call.taskInfo->nodes.size(); ++i)
        out.append(QString::number(i + 1) + QStringLiteral(". ") + shownText(m_call.taskInfo->nodes.at(i).name));
    return out;
}

bool ToolCallCardModel::isAborted() const
{
    // Both keys are needed: markBackgroundFinished also writes "stopped" but adds no aborted key,
    // so a command that ended by itself reads as completed.
    return infosValue(kAbortedKey) == QLatin1String("true") && infosValue(kStatusKey) == QLatin1String("stopped");
}

QString ToolCallCardModel::resultLabel() const
{
    const QString verb = isAborted() ? shownText(m_call.toolName) + QStringLiteral("已中止") : finishedVerb(m_call.toolName);
    return verb + QLatin1Char(' ') + quoted(shownText(m_call.query));
}

bool ToolCallCardModel::showsResultExtras() const { return m_call.toolName != kNotifyTool; }

QString ToolCallCardModel::durationText() const
{
    // One digit after the point: 12.34 shows as "12.3s".
    return m_call.duration ? QString::number(*m_call.duration, 'f', 1) + QStringLiteral("s") : QString();
}

QString ToolCallCardModel::resultCountText() const
{
    if (!m_call.results || m_call.results->isEmpty())
        return QString();
    return QString::number(m_call.results->size()) + QStringLiteral("个结果");
}

bool ToolCallCardModel::showsSearchHeading() const { return m_call.toolName == kSearchTool; }

QVariantList ToolCallCardModel::results() const
{
    QVariantList out;
    if (!m_call.results)
        return out;
    for (qsizetype i = 0; i < m_call.results->size(); ++i) {
        const Message::SearchResult& r = m_call.results->at(i);
        // The divider flag is true for each result but the last, so it marks the gaps between
        // them.
        out.append(QVariantMap{{QStringLiteral("title"), shownText(r.title)},
                               {QStringLiteral("description"), message_formats::cutWithEllipsis(r.description, m_maxResultDescLength)},
                               {QStringLiteral("url"), shownText(r.url)},
                               {QStringLiteral("divider"), i + 1 < m_call.results->size()}});
    }
    return out;
}

bool ToolCallCardModel::showsOutputButton() const { return isCommand() && !infosValue(kOutputKey).isEmpty(); }

// A record stored before outputs were kept bounded may hold megabytes: the sheet shows its end,
// as the executor keeps it now.
QString ToolCallCardModel::outputText() const { return OutputTail::of(infosValue(kOutputKey)); }

QString ToolCallCardModel::screenshotSource() const
{
    // The path wins when both forms are present; with neither, the source is empty.
    if (m_call.screenshotPath)
        return *m_call.screenshotPath;
    return m_call.screenshotData.value_or(QString());
}

QString ToolCallCardModel::screenshotLabel() const { return QStringLiteral("截图完成 ") + quoted(shownText(m_call.query)); }

QString ToolCallCardModel::confirmationArea() const
{
    using State = Message::ToolCallInfo::ConfirmationState;
    if (!m_call.confirmationState)
        return QStringLiteral("none");
    switch (*m_call.confirmationState) {
    case State::pending:
        // The bar needs both answers wired; with only one of them, a pending call shows no
        // confirmation area.
        return m_hasApprove && m_hasReject ? QStringLiteral("bar") : QStringLiteral("none");
    case State::approved:
        return QStringLiteral("approved");
    case State::rejected:
        return QStringLiteral("rejected");
    }
    // Reached only by a value outside the three named states.
    return QStringLiteral("none");
}

QString ToolCallCardModel::confirmationMessage() const
{
    // a command's question names the folder the model chose
    return shownText(m_call.confirmationMessage.value_or(QStringLiteral("是否将截图回传给AI？")));
}

void ToolCallCardModel::setShowLoadingDetail(bool v)
{
    if (v == m_showLoadingDetail)
        return;
    m_showLoadingDetail = v;
    emit sheetsChanged();
}

void ToolCallCardModel::setShowOutputModal(bool v)
{
    if (v == m_showOutputModal)
        return;
    m_showOutputModal = v;
    emit sheetsChanged();
}

void ToolCallCardModel::openLoadingDetail()
{
    // The text is taken at opening, so the sheet keeps it while later records change the label.
    // Opening again can bring new text to a sheet already shown, so the signal goes out without a
    // comparison.
    m_loadingDetailText = fullLoadingLabel();
    m_showLoadingDetail = true;
    emit sheetsChanged();
}

// --- the running command ----------------------------------------------------------------------

void ToolCallCardModel::startElapsedTimer()
{
    // Without a stored start time there is nothing to count from, so the elapsed value and the
    // timer stay as they are.
    if (!isCommand() || !m_call.isLoading || !m_call.infos || m_call.infos->isEmpty()
        || !m_call.infos->contains(kStartTimeKey))
        return;
    const std::optional<double> start = parseStartTime(m_call.infos->value(kStartTimeKey));
    if (!start)
        return;
    // Counted from the stored start, not from the card's appearance: a card shown 12 seconds into
    // the command begins at 12.
    m_elapsed = wholeSecondsBetween(*start, m_clock->nowSeconds());
    emit elapsedChanged();
    stopElapsedTimer();
    m_startTime = *start;
    // No ordinary elapsed time is -1, so the first tick announces its value even when it equals
    // the one set above.
    m_lastShown = -1;
    m_ticks = 0;
    m_timer = m_clock->startRepeating(500, true, [this] { timerTick(); });
}

// An empty m_timer also means that the command is not being followed: setToolCall may then start a
// timer, and a posted process check marks nothing as finished.
void ToolCallCardModel::stopElapsedTimer() { m_timer.reset(); }

void ToolCallCardModel::timerTick()
{
    // Computed from the clock each time and not counted up, so late ticks cause no drift. The
    // comparison below keeps the signal to changes of the whole second.
    const qint64 e = wholeSecondsBetween(m_startTime, m_clock->nowSeconds());
    if (e != m_lastShown) {
        m_lastShown = e;
        m_elapsed = e;
        emit elapsedChanged();
    }
    // The process is looked at on one tick in ten. Without a process id the count goes on rising,
    // so once it has reached ten the check comes on the first tick after an id arrives.
    if (++m_ticks < 10 || !m_call.processId)
        return;
    // Reset before the waiting test, so when the wait ends the next check may be up to ten ticks
    // away.
    m_ticks = 0;
    // No check while the conversation still waits for the command's result.
    if (m_call.infos && !m_call.infos->isEmpty() && m_call.infos->value(kWaitingKey) == QLatin1String("true"))
        return;
    // The executor's table answers at once; the outcome is handled after this tick.
    const bool alive = CommandProcessRegistry::control().isRunning(*m_call.processId);
    // The timer is tested again when the posted call runs: an abort or a finished record may have
    // stopped it meanwhile, and the command must not then be reported as finished too.
    // processChecked follows in either case.
    postToMain(this, [this, alive] {
        if (!alive && m_timer)
            markBackgroundFinished();
        emit processChecked();
    });
}

void ToolCallCardModel::abortCommand()
{
    // Without a process, or once the call is marked stopped, the method ends here and
    // abortFinished is not emitted.
    if (!m_call.processId || infosValue(kStatusKey) == QLatin1String("stopped"))
        return;
    // Only a process the executor started and still holds is signalled; one that has
    // already ended is simply gone. The call is marked stopped either way.
    CommandProcessRegistry::control().abort(*m_call.processId);
    // The caller gets control back before these signals. abortFinished follows even if markAborted
    // emitted no record because the abort action is off.
    postToMain(this, [this] {
        markAborted();
        emit abortFinished();
    });
}

Message::ToolCallInfo ToolCallCardModel::stoppedRecord() const
{
    // The record as it stands now, so that what the executor wrote meanwhile is kept.
    Message::ToolCallInfo record = m_call;
    QMap<QString, QString> infos = record.infos.value_or(QMap<QString, QString>());
    infos.insert(kStatusKey, QStringLiteral("stopped"));
    // Left at "true", this key would make timerTick skip its process check and
    // showsBackgroundButton still offer the button.
    infos.insert(kWaitingKey, QStringLiteral("false"));
    record.infos = infos;
    // When this record comes back through setToolCall, the change from loading to not loading
    // stops the timer.
    record.isLoading = false;
    return record;
}

void ToolCallCardModel::markAborted()
{
    // Stopped before the test, so ticking ends even where no abort action is wired.
    stopElapsedTimer();
    if (!m_hasAbort)
        return;
    Message::ToolCallInfo record = stoppedRecord();
    // stoppedRecord fills infos in each case, so the optional holds a map here.
    record.infos->insert(kAbortedKey, QStringLiteral("true"));
    emit abort(QVariant::fromValue(record));
}

void ToolCallCardModel::markBackgroundFinished()
{
    stopElapsedTimer();
    if (!m_hasAbort)
        return;
    // The abort signal carries this record as well. Without the aborted key the card shows it as
    // completed, and its results are replaced by a single entry built from the query.
    Message::ToolCallInfo record = stoppedRecord();
    record.results = QList<Message::SearchResult>{{QStringLiteral("命令执行完成(后台)"), record.query, QString()}};
    emit abort(QVariant::fromValue(record));
}

void ToolCallCardModel::stopWaiting()
{
    if (!m_hasBackground)
        return;
    Message::ToolCallInfo record = m_call;
    QMap<QString, QString> infos = record.infos.value_or(QMap<QString, QString>());
    infos.insert(kWaitingKey, QStringLiteral("false"));
    record.infos = infos;
    // The command runs on, so the card keeps its loading state and its timer. With the waiting key
    // at "false", timerTick starts checking the process and calls markBackgroundFinished once it
    // is gone.
    record.isLoading = true;
    emit backgroundExecution(QVariant::fromValue(record));
}

} // namespace tegu
