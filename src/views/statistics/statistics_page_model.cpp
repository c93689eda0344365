/*
 * Turns the stored statistics records into the card rows and model rows that a QML page shows.
 * Period changes go through setPeriod, which fixes offset and label and then calls refresh; a
 * change of the records first drops the calculator's cache and then calls refresh. There the range
 * is taken from the clock, the calculator is asked for the sums, and figuresChanged goes out.
 * Clearing needs two calls: clearStatistics stores a range, and confirmClear removes its records
 * and hands the shortened list back to the state.
 */
#include "views/statistics/statistics_page_model.h"

#include "state/app_state.h"
#include "state/save_policy.h"

#include <QVariantMap>

namespace tegu {

namespace {

// Not owned. This and g_calendar are read only while a model is constructed, so setting them later
// leaves existing models as they were.
AppState* g_state = nullptr;
std::optional<StatisticsCalendar> g_calendar;

AppState& screenState() { return g_state ? *g_state : AppState::shared(); }

// A JavaScript number in QML is exact only up to 2^53; the string keeps every digit of a qint64.
// No group separators are added: 1234567 gives "1234567".
QString decimal(qint64 n) { return QString::number(n); }

QVariantMap card(const QString& title, qint64 value)
{
    return {{QStringLiteral("title"), title}, {QStringLiteral("value"), decimal(value)}};
}

QVariantList modelRows(const QList<ModelStatistics>& models)
{
    QVariantList rows;
    rows.reserve(models.size());
    for (const ModelStatistics& m : models)
        rows.append(QVariantMap{{QStringLiteral("modelName"), m.modelName},
                                {QStringLiteral("totalTokens"), decimal(m.totalTokens)},
                                {QStringLiteral("inputTokens"), decimal(m.inputTokens)},
                                {QStringLiteral("outputTokens"), decimal(m.outputTokens)}});
    return rows;
}

// Rows 1 and 3, the same on both pages, around the page's own row 2.
QVariantList cardRowsOf(const StatisticsTotals& t, const QVariantList& secondRow)
{
    // Each inner list becomes one QVariant, so the result is a list of three rows, not one flat
    // list of cards.
    return {QVariantList{card(QStringLiteral("总 Token 消耗"), t.totalTokens), card(QStringLiteral("输入 Token"), t.inputTokens),
                         card(QStringLiteral("输出 Token"), t.outputTokens)},
            secondRow,
            QVariantList{card(QStringLiteral("记忆使用次数"), t.memoryCount),
                         card(QStringLiteral("工具调用总次数"), t.toolCallCount)}};
}

} // namespace

// --- StatisticsPageModel -------------------------------------------------------------------

StatisticsPageModel::StatisticsPageModel(QObject* parent)
    : StatisticsPageModel(screenState(), Kind::Chat, parent)
{
}

// The calculator keeps the address of the state's own list, so the state must outlive the page and
// keep its list at that address. The calendar is copied, so each page has its own.
StatisticsPageModel::StatisticsPageModel(AppState& state, Kind kind, QObject* parent)
    : QObject(parent), m_state(state), m_calendar(g_calendar.value_or(StatisticsCalendar::system())), m_kind(kind),
      m_calculator(&state.statisticsRecords())
{
    // Ranges exclude their end. With the clock at 5000 ms the range now ends at 5001, so a record
    // stamped 5000 still passes t < end. This applies to an injected calendar too.
    m_calendar.includeCurrentMillisecond = true;
    // The cache knows ranges, not records: without invalidate() first, refresh() on an unchanged
    // range, such as today's, would get the old sums back.
    connect(&m_state, &AppState::statisticsRecordsChanged, this, [this] {
        m_calculator.invalidate();
        refresh();
    });
    connect(&m_state, &AppState::cardBackgroundColorChanged, this, &StatisticsPageModel::cardBackgroundChanged);
    // Computes the first figures, so the getters have data as soon as the constructor returns.
    setPeriod(StatisticsPeriod::week, 0);
}

void StatisticsPageModel::setAppState(AppState* state) { g_state = state; }

void StatisticsPageModel::setCalendar(std::optional<StatisticsCalendar> calendar) { g_calendar = std::move(calendar); }

// Period, offset and label stay as they are. The figuresChanged that refresh() emits is also the
// notify signal of the kind property.
void StatisticsPageModel::setKind(Kind kind)
{
    if (kind == m_kind)
        return;
    m_kind = kind;
    refresh();
}

// A word's position here is the index selectPeriod takes, since both read allStatisticsPeriods().
QStringList StatisticsPageModel::periods() const
{
    QStringList words;
    for (StatisticsPeriod p : allStatisticsPeriods())
        words.append(rawValue(p));
    return words;
}

// For 周 the two tooltips read 上一周 and 下一周.
QString StatisticsPageModel::previousTooltip() const { return QStringLiteral("上一") + rawValue(m_period); }
QString StatisticsPageModel::nextTooltip() const { return QStringLiteral("下一") + rawValue(m_period); }
QString StatisticsPageModel::clearButtonText() const
{
    return QStringLiteral("清除本") + rawValue(m_period) + QStringLiteral("统计");
}
QString StatisticsPageModel::clearTooltip() const
{
    return QStringLiteral("清除当前") + rawValue(m_period) + QStringLiteral("的统计数据");
}
QString StatisticsPageModel::clearAlertTitle() const { return QStringLiteral("确认清除统计"); }
QString StatisticsPageModel::clearAlertText() const
{
    return QStringLiteral("确定要清除本") + rawValue(m_period) + QStringLiteral("的统计数据吗？此操作不可撤销。");
}

QColor StatisticsPageModel::cardBackground() const { return m_state.cardBackgroundColor(); }

// An index outside the list is ignored. An accepted one resets the offset: picking 周 (index 1)
// while at offset -3 goes back to 0 and recomputes from the current time.
void StatisticsPageModel::selectPeriod(int index)
{
    const QList<StatisticsPeriod> all = allStatisticsPeriods();
    if (index < 0 || index >= all.size())
        return;
    setPeriod(all[index], 0); // also for the period already shown
}

void StatisticsPageModel::showPreviousPeriod() { setPeriod(m_period, m_offset - 1); }

void StatisticsPageModel::showNextPeriod()
{
    if (canShowNext())
        setPeriod(m_period, m_offset + 1);
}

void StatisticsPageModel::clearStatistics()
{
    // Fixed at this moment, so a record stamped after the range's end while the question is open
    // survives the clear.
    m_pendingClear = statisticsPeriodRange(m_period, m_offset, m_calendar);
    emit clearConfirmationRequested();
}

void StatisticsPageModel::confirmClear()
{
    if (!m_pendingClear)
        return;
    // Emptied before the state changes, so a second confirmation finds no range and does nothing.
    const StatisticsRange range = *std::exchange(m_pendingClear, std::nullopt);
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] {
        // Works on a copy: the calculators read the state's own list, which must not change under
        // their index without a notification.
        QList<StatisticsRecord> records = m_state.statisticsRecords();
        // When no record matched, the list is not set again.
        if (removeStatisticsRecordsInRange(records, range) > 0)
            m_state.setStatisticsRecords(std::move(records)); // notifies: every page recomputes
    });
}

void StatisticsPageModel::cancelClear() { m_pendingClear.reset(); }

// Label and offset are set before periodChanged, because bindings read them during the emit. The
// cards still hold the old period's figures then; they follow with figuresChanged.
void StatisticsPageModel::setPeriod(StatisticsPeriod period, qint64 offset)
{
    m_period = period;
    // No period lies after the current one: an offset of 2 becomes 0, which canShowNext relies on.
    m_offset = std::min<qint64>(offset, 0);
    m_label = statisticsPeriodLabel(m_period, m_offset, m_calendar);
    emit periodChanged();
    refresh();
}

void StatisticsPageModel::refresh()
{
    // At offset 0 a week, month or year range moves with the clock and gets a new cache key on
    // later calls; a day's range stays the same until midnight and can be served from the cache.
    m_range = statisticsPeriodRange(m_period, m_offset, m_calendar);
    // Only the summary of the current kind is filled; the other keeps its last value.
    if (m_kind == Kind::Chat) {
        m_chat = m_calculator.chatStatistics(m_range);
        m_cardRows = cardRowsOf(m_chat, {card(QStringLiteral("新建聊天"), m_chat.chatCount),
                                         card(QStringLiteral("对话轮数"), m_chat.roundCount)});
        m_modelRows = modelRows(m_chat.modelStatistics);
    } else {
        m_action = m_calculator.actionStatistics(m_range);
        m_cardRows = cardRowsOf(m_action, {card(QStringLiteral("动作执行次数"), m_action.actionCount),
                                           card(QStringLiteral("对话轮数"), m_action.roundCount)});
        m_modelRows = modelRows(m_action.modelStatistics);
    }
    emit figuresChanged();
}

// --- StatisticsViewModel -------------------------------------------------------------------

StatisticsViewModel::StatisticsViewModel(QObject* parent)
    : StatisticsViewModel(screenState(), parent)
{
}

StatisticsViewModel::StatisticsViewModel(AppState& state, QObject* parent)
    : QObject(parent), m_state(state)
{
    // Both properties share one notify signal, so a change of theme or of mode makes QML read both
    // again.
    connect(&m_state, &AppState::themeChanged, this, &StatisticsViewModel::appearanceChanged);
    connect(&m_state, &AppState::uiModeChanged, this, &StatisticsViewModel::appearanceChanged);
}

// The order must match StatisticsSection, whose value sectionTitle uses as the index: actions is 1
// and gives 动作统计.
QStringList StatisticsViewModel::sections() const { return {QStringLiteral("聊天统计"), QStringLiteral("动作统计")}; }

QColor StatisticsViewModel::sideColumnBackground() const
{
    if (m_state.theme() == AppState::Theme::dark)
        return QColor(QStringLiteral("#2A2A2A"));
    return QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.05f);
}

bool StatisticsViewModel::compact() const { return m_state.uiMode() == AppState::UIMode::compact; }

void StatisticsViewModel::selectSection(int index)
{
    // actions serves as the upper bound, so a section added after it needs this test changed.
    if (index < 0 || index > int(StatisticsSection::actions) || index == int(m_section))
        return;
    m_section = StatisticsSection(index);
    emit selectedSectionChanged();
}

} // namespace tegu
