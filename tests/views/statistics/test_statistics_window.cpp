// The statistics tab in the main window, drawn under xvfb over a seeded history: reached from
// the sidebar, its cards and per-model cards, period switching, the sections and their fresh
// pages, clearing a period through the alert; light and dark screenshots in the build folder.
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"

#include "app/content_view_model.h"
#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "updater/install_locator.h"
#include "views/statistics/statistics_page_model.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <memory>

using namespace tegu;
using tegu::test::findItem;
using tegu::test::sceneRect;
using Type = StatisticsRecord::RecordType;

namespace {

const QTimeZone kZone("Asia/Shanghai");
// A Wednesday in ISO week 12, the week the labels below expect. Moving this stamp changes the
// labels and the counts worked out from it.
const QDateTime kNow = QDateTime(QDate(2025, 3, 19), QTime(15, 0), kZone);

// Six weeks of use: chats, exchanges with tool calls over three models, and action runs.
QList<StatisticsRecord> seededHistory()
{
    const QStringList models{QStringLiteral("DeepSeek-V3"), QStringLiteral("GLM-4-Plus"), QStringLiteral("Qwen-Max")};
    QList<StatisticsRecord> records;
    // Passing 0 for both token counts leaves them unset. The returned pointer is good only until
    // the next add, since appending may move the list's storage, so callers fill in the record at
    // once.
    const auto add = [&](Type type, const QDateTime& at, std::optional<QString> model, qint64 in, qint64 out) {
        StatisticsRecord r;
        r.id = QUuid::createUuid();
        r.timestamp = at.toUTC();
        r.type = type;
        r.modelName = model;
        if (in || out) {
            r.inputTokens = in;
            r.outputTokens = out;
        }
        records.append(r);
        return &records.last();
    };
    // 43 days from the oldest to today, so the records are already in time order.
    for (int day = 42; day >= 0; --day) {
        // Five hours before 15:00, so each day's records start at 10:00 in kZone.
        const QDateTime morning = kNow.addDays(-day).addSecs(-5 * 3600);
        if (morning > kNow)
            continue;
        add(Type::chatCreated, morning, std::nullopt, 0, 0);
        for (int i = 0; i < 3; ++i) {
            // The start shifts by one each day, but the three exchanges still use each model once
            // a day.
            const QString model = models[(day + i) % 3];
            // Older days have larger counts: six days ago the second exchange has 900 + 37 * 6 * 2
            // = 1344 in and 240 + 66 = 306 out.
            StatisticsRecord* r = add(Type::messageExchange, morning.addSecs(60 * (i + 1)), model, 900 + 37 * day * (i + 1),
                                      240 + 11 * day);
            // Two memories a day, on the second exchange only.
            if (i == 1)
                r->memoryCount = 2;
        }
        // The tool call is a fourth messageExchange record, which makes four rounds a day, and it
        // has no tokens.
        StatisticsRecord* call = add(Type::messageExchange, morning.addSecs(300), models[day % 3], 0, 0);
        call->toolCallCount = 1;
        call->toolCallsByName = QMap<QString, qint64>{{QStringLiteral("web_search"), 1}};
        // Runs fall on even distances from today, today included, so the last seven days hold
        // four: 6, 4, 2 and 0 days ago. Today has six records in all, yesterday five.
        if (day % 2 == 0) {
            StatisticsRecord* run = add(Type::actionExecuted, morning.addSecs(600), models[(day / 2) % 3], 3000 + day, 800);
            run->toolCallCount = 3;
            run->toolCallsByName = QMap<QString, qint64>{{QStringLiteral("web_search"), 2}, {QStringLiteral("memory"), 1}};
        }
    }
    return records;
}

} // namespace

class TestStatisticsWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Each of these is built on the one before it, and members are destroyed in reverse order, so
    // the app goes before the state and the state before the store.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();

    QQuickWindow* window() const { return m_app->mainWindow(); }
    // Looked up again by name at each use and never kept, since pages are replaced while the tests
    // run. Null means not found, which several tests wait for.
    QQuickItem* item(const QString& name) const { return findItem(window()->contentItem(), name); }
    // Clicks the middle of the item as a real mouse event on the window. A missing item fails the
    // test and returns before the click.
    void click(const QString& name)
    {
        QQuickItem* target = item(name);
        QVERIFY2(target, qPrintable(name));
        QTest::mouseClick(window(), Qt::LeftButton, {}, sceneRect(target).center());
    }
    // The value is searched for inside its card because the cards share the name cardValue. A
    // missing card gives an empty string, so the comparison fails instead of dereferencing null.
    QString cardValue(const QString& title) const
    {
        QQuickItem* card = item(QStringLiteral("card_") + title);
        QQuickItem* value = card ? findItem(card, QStringLiteral("cardValue")) : nullptr;
        return value ? value->property("text").toString() : QString();
    }
    QString label() const
    {
        QQuickItem* l = item(QStringLiteral("periodLabel"));
        return l ? l->property("text").toString() : QString();
    }
    void screenshot(const QString& name)
    {
        QTest::qWait(200); // bindings, loaders and symbols settle before the frame
        // Saving an image does not create its folder, so it is made first; mkpath also succeeds
        // when it already exists.
        QDir().mkpath(QStringLiteral(TEGU_BINARY_DIR "/screenshots"));
        QVERIFY(window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/%1.png").arg(name)));
    }
    // Goes through another tab first so that each test gets a new statistics view. Without this
    // detour a test would start in the section and period the one before it left.
    void showStatisticsTab()
    {
        m_app->contentViewModel().selectTab(0);
        // Waits until the old view is gone, or the search below could find its page instead of the
        // new one.
        QTRY_VERIFY(!item(QStringLiteral("statisticsView")));
        click(QStringLiteral("sidebarButton2"));
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("chatStatisticsPage")), 30000);
    }

private Q_SLOTS:
    // Order matters: the style must be set before Qt Quick Controls are loaded, and the calendar
    // and records must be in place before the window is created.
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        m_clock->nowValue = kNow.toUTC();
        // The calendar is static and shared by the page models, so it is set before the app makes
        // one. It holds the manual clock, which keeps "now" at kNow.
        StatisticsPageModel::setCalendar(StatisticsCalendar{m_clock, kZone, QLocale(QStringLiteral("zh_CN"))});
        // The store lives in the temporary folder, apart from the settings of whoever runs the
        // tests.
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store);
        m_state->setStatisticsRecords(seededHistory());
        m_app = std::make_unique<TeguApp>(*m_state);
        m_app->setInstallLocation(InstallLocation{});
        QVERIFY(m_app->createWindow());
        window()->resize(1100, 820);
        m_app->show();
        // Clicks and grabs need a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(window()));
    }

    void cleanupTestCase()
    {
        // The app goes first, while the calendar, state and store it uses are still there; then
        // the static calendar is cleared.
        m_app.reset();
        StatisticsPageModel::setCalendar(std::nullopt);
    }

    void chatPageFromTheSidebar()
    {
        showStatisticsTab();
        QCOMPARE(item(QStringLiteral("sectionTitle"))->property("text").toString(), QStringLiteral("聊天统计"));
        QCOMPARE(label(), QStringLiteral("2025年第12周"));
        // The last seven days hold seven mornings: 7 chats, 4 exchanges each.
        QCOMPARE(cardValue(QStringLiteral("新建聊天")), QStringLiteral("7"));
        QCOMPARE(cardValue(QStringLiteral("对话轮数")), QStringLiteral("28"));
        // Two a day from the second exchange, over seven days.
        QCOMPARE(cardValue(QStringLiteral("记忆使用次数")), QStringLiteral("14"));
        QVERIFY(item(QStringLiteral("modelHeading"))->isVisible());
        QVERIFY(item(QStringLiteral("modelCard_DeepSeek-V3")));
        QVERIFY(item(QStringLiteral("modelCard_Qwen-Max")));
        // The page opens on the current period, and there is none after it.
        QVERIFY(!item(QStringLiteral("nextPeriod"))->isEnabled());
        screenshot(QStringLiteral("statistics_chat_light"));
    }

    void periodSwitching()
    {
        showStatisticsTab();
        click(QStringLiteral("period_月"));
        QTRY_COMPARE(label(), QStringLiteral("2025年3月"));
        // The label names the calendar month, but the figure reaches back into February: 9
        // mornings there and 19 in March.
        QCOMPARE(cardValue(QStringLiteral("新建聊天")), QStringLiteral("28")); // mornings of 20 Feb to 19 Mar
        click(QStringLiteral("previousPeriod"));
        QTRY_COMPARE(label(), QStringLiteral("2025年2月"));
        QVERIFY(item(QStringLiteral("nextPeriod"))->isEnabled());
        click(QStringLiteral("period_日"));
        // The step back to February is dropped: choosing another period length starts again at
        // today.
        QTRY_COMPARE(label(), QStringLiteral("3月19日"));
        // Three exchanges and the tool call.
        QCOMPARE(cardValue(QStringLiteral("对话轮数")), QStringLiteral("4"));
    }

    // Another section and back: a new page, at 周 and offset 0 again.
    void sectionsStartOver()
    {
        showStatisticsTab();
        click(QStringLiteral("period_月"));
        click(QStringLiteral("previousPeriod"));
        QTRY_COMPARE(label(), QStringLiteral("2025年2月"));
        click(QStringLiteral("section_1"));
        QTRY_VERIFY(item(QStringLiteral("actionStatisticsPage")));
        QCOMPARE(label(), QStringLiteral("2025年第12周"));
        // The runs of 6, 4, 2 and 0 days ago, each of which also counts as one round.
        QCOMPARE(cardValue(QStringLiteral("动作执行次数")), QStringLiteral("4"));
        QCOMPARE(cardValue(QStringLiteral("对话轮数")), QStringLiteral("4"));
        // Four runs with three calls each, two web_search and one memory.
        QCOMPARE(cardValue(QStringLiteral("工具调用总次数")), QStringLiteral("12"));
        m_state->setTheme(AppState::Theme::dark);
        screenshot(QStringLiteral("statistics_actions_dark"));
        click(QStringLiteral("section_0"));
        QTRY_VERIFY(item(QStringLiteral("chatStatisticsPage")));
        QCOMPARE(label(), QStringLiteral("2025年第12周"));
        screenshot(QStringLiteral("statistics_chat_dark"));
        // The state is shared by all the tests, so the theme is put back for the light screenshot
        // taken later.
        m_state->setTheme(AppState::Theme::light);
    }

    // Leaving the tab and coming back opens 聊天统计 again.
    void tabStartsOverOnChat()
    {
        showStatisticsTab();
        click(QStringLiteral("section_1"));
        QTRY_VERIFY(item(QStringLiteral("actionStatisticsPage")));
        // Leaves for tab 0 and returns, which is the step under test here, not just a set-up.
        showStatisticsTab();
        QCOMPARE(item(QStringLiteral("sectionTitle"))->property("text").toString(), QStringLiteral("聊天统计"));
        QVERIFY(!item(QStringLiteral("actionStatisticsPage")));
    }

    // Runs last because slots run in the order they are declared, and it takes today's records out
    // of the shared history that the tests above count on.
    void clearThroughTheAlert()
    {
        showStatisticsTab();
        click(QStringLiteral("period_日"));
        QTRY_COMPARE(cardValue(QStringLiteral("对话轮数")), QStringLiteral("4"));
        const qsizetype before = m_state->statisticsRecords().size();
        click(QStringLiteral("clearButton"));
        // The button may be absent or merely hidden while the alert is closed, so both are
        // checked.
        QTRY_VERIFY(item(QStringLiteral("confirmClear")) && item(QStringLiteral("confirmClear"))->isVisible());
        screenshot(QStringLiteral("statistics_clear_alert_light"));
        click(QStringLiteral("cancelClear"));
        QTRY_VERIFY(!item(QStringLiteral("confirmClear")) || !item(QStringLiteral("confirmClear"))->isVisible());
        // Cancelling must leave the history untouched, so the same count serves as the base for
        // the real clearing below.
        QCOMPARE(m_state->statisticsRecords().size(), before);
        click(QStringLiteral("clearButton"));
        QTRY_VERIFY(item(QStringLiteral("confirmClear")) && item(QStringLiteral("confirmClear"))->isVisible());
        click(QStringLiteral("confirmClear"));
        // Today's chat, four exchanges and the action run go.
        QTRY_COMPARE(m_state->statisticsRecords().size(), before - 6);
        QTRY_COMPARE(cardValue(QStringLiteral("对话轮数")), QStringLiteral("0"));
        // With no records left in the day there are no model rows, so their heading hides too.
        QVERIFY(!item(QStringLiteral("modelHeading"))->isVisible());
    }
};

TEGU_TEST_GUI_MAIN(TestStatisticsWindow)
#include "test_statistics_window.moc"
