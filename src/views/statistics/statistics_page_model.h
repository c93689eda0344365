#pragma once
// One page of the statistics screen, chat or actions: its period state, the controls' texts,
// the figures of the shown period as the cards show them, and the clear action with its
// confirmation. Figures are recomputed when the records, the period or the offset change,
// and a period shown before is served from the calculator's cache.

#include "views/statistics/statistics_period.h"
#include "views/statistics/statistics_sums.h"

#include <QColor>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>

namespace tegu {

class AppState;

class StatisticsPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Kind kind READ kind WRITE setKind NOTIFY figuresChanged)
    Q_PROPERTY(QStringList periods READ periods CONSTANT)
    Q_PROPERTY(int selectedPeriod READ selectedPeriodIndex NOTIFY periodChanged)
    Q_PROPERTY(qint64 periodOffset READ periodOffset NOTIFY periodChanged)
    Q_PROPERTY(QString periodLabel READ periodLabel NOTIFY periodChanged)
    Q_PROPERTY(bool canShowNext READ canShowNext NOTIFY periodChanged)
    Q_PROPERTY(QString previousTooltip READ previousTooltip NOTIFY periodChanged)
    Q_PROPERTY(QString nextTooltip READ nextTooltip NOTIFY periodChanged)
    Q_PROPERTY(QString clearButtonText READ clearButtonText NOTIFY periodChanged)
    Q_PROPERTY(QString clearTooltip READ clearTooltip NOTIFY periodChanged)
    Q_PROPERTY(QString clearAlertTitle READ clearAlertTitle CONSTANT)
    Q_PROPERTY(QString clearAlertText READ clearAlertText NOTIFY periodChanged)
    Q_PROPERTY(QVariantList cardRows READ cardRows NOTIFY figuresChanged)
    Q_PROPERTY(QVariantList modelStatistics READ modelStatistics NOTIFY figuresChanged)
    Q_PROPERTY(QColor cardBackground READ cardBackground NOTIFY cardBackgroundChanged)

public:
    enum class Kind { Chat, Actions };
    Q_ENUM(Kind)

    // On the state the screens use (see setAppState), chat page, 周 at offset 0.
    explicit StatisticsPageModel(QObject* parent = nullptr);
    StatisticsPageModel(AppState& state, Kind kind, QObject* parent = nullptr);

    // The state and calendar that pages made in QML use; the shared state and the system's
    // calendar until set.
    static void setAppState(AppState* state);
    static void setCalendar(std::optional<StatisticsCalendar> calendar);

    Kind kind() const { return m_kind; }
    void setKind(Kind kind);
    QStringList periods() const;
    StatisticsPeriod selectedPeriod() const { return m_period; }
    int selectedPeriodIndex() const { return int(allStatisticsPeriods().indexOf(m_period)); }
    qint64 periodOffset() const { return m_offset; }
    QString periodLabel() const { return m_label; }
    bool canShowNext() const { return m_offset < 0; }
    QString previousTooltip() const;
    QString nextTooltip() const;
    QString clearButtonText() const;
    QString clearTooltip() const;
    QString clearAlertTitle() const;
    QString clearAlertText() const;
    // Rows of cards, each a list of {title, value}; the values plain decimals.
    QVariantList cardRows() const { return m_cardRows; }
    // {modelName, totalTokens, inputTokens, outputTokens}, largest total first.
    QVariantList modelStatistics() const { return m_modelRows; }
    QColor cardBackground() const;

    // The figures of the shown period (for tests: the sums behind the cards).
    const ChatStatisticsSummary& chatSummary() const { return m_chat; }
    const ActionStatisticsSummary& actionSummary() const { return m_action; }
    const StatisticsRange& shownRange() const { return m_range; }
    qint64 computeCount() const { return m_calculator.computeCount(); }

    Q_INVOKABLE void selectPeriod(int index);
    Q_INVOKABLE void showPreviousPeriod();
    Q_INVOKABLE void showNextPeriod();
    // The clear button: takes the period's range now and asks for confirmation.
    Q_INVOKABLE void clearStatistics();
    // The confirmation's answers: removes every record of the taken range, or nothing.
    Q_INVOKABLE void confirmClear();
    Q_INVOKABLE void cancelClear();

signals:
    void periodChanged();
    void figuresChanged();
    void cardBackgroundChanged();
    void clearConfirmationRequested();

private:
    void bind();
    void setPeriod(StatisticsPeriod period, qint64 offset);
    void refresh();

    AppState& m_state;
    StatisticsCalendar m_calendar;
    Kind m_kind = Kind::Chat;
    StatisticsPeriod m_period = StatisticsPeriod::week;
    qint64 m_offset = 0;
    StatisticsCalculator m_calculator;
    StatisticsRange m_range;
    QString m_label;
    ChatStatisticsSummary m_chat;
    ActionStatisticsSummary m_action;
    QVariantList m_cardRows;
    QVariantList m_modelRows;
    std::optional<StatisticsRange> m_pendingClear;
};

// The statistics screen: its two sections, the one shown, and the side column's look.
class StatisticsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QStringList sections READ sections CONSTANT)
    Q_PROPERTY(int selectedSection READ selectedSection NOTIFY selectedSectionChanged)
    Q_PROPERTY(QString sectionTitle READ sectionTitle NOTIFY selectedSectionChanged)
    Q_PROPERTY(QColor sideColumnBackground READ sideColumnBackground NOTIFY appearanceChanged)
    Q_PROPERTY(bool compact READ compact NOTIFY appearanceChanged)

public:
    enum class StatisticsSection { chat, actions };
    Q_ENUM(StatisticsSection)

    explicit StatisticsViewModel(QObject* parent = nullptr);
    StatisticsViewModel(AppState& state, QObject* parent = nullptr);

    QStringList sections() const;
    int selectedSection() const { return int(m_section); }
    QString sectionTitle() const { return sections().value(selectedSection()); }
    // "#2A2A2A" in the dark theme; gray at 5% in the light and the system theme.
    QColor sideColumnBackground() const;
    bool compact() const;

    Q_INVOKABLE void selectSection(int index);

signals:
    void selectedSectionChanged();
    void appearanceChanged();

private:
    AppState& m_state;
    StatisticsSection m_section = StatisticsSection::chat;
};

} // namespace tegu
