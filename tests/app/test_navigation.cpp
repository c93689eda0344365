// Tab navigation, layout and theme of the main window, and the menu commands, against
// a real AppState on a store of its own; no window is needed.
#include "common/qt_warnings.h"
#include "common/test_main.h"

#include "app/content_view_model.h"
#include "app/menu_commands.h"
#include "app/window_controller.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QSignalSpy>
#include <memory>

using namespace tegu;

namespace {

using Tab = ContentViewModel::Tab;

// Members are destroyed in reverse order of declaration: commands goes before windows, vm and
// state, state before the store it was made from, and the directory last, after the store whose
// file lies in it. Keep this order when adding a member.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppState> state;
    std::unique_ptr<ContentViewModel> vm;
    WindowController windows;
    std::unique_ptr<MenuCommands> commands;

    // With bind false the view model is left unsubscribed, which stands for an application whose
    // window does not exist yet. Such a test sets the state first and calls bindToAppState itself.
    explicit Fixture(bool bind = true)
    {
        store = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.sqlite3")));
        state = std::make_unique<AppState>(*store);
        vm = std::make_unique<ContentViewModel>();
        commands = std::make_unique<MenuCommands>(*state, windows);
        if (bind)
            vm->bindToAppState(*state);
    }
};

} // namespace

// Qt Test runs a slot once for each row of its _data function. Every test that needs a state
// builds its own Fixture, so no request, theme or selected tab carries over from one test or row
// to the next.
class TestNavigation : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this once before the first test, so the rule holds for all of them.
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    // The valid requests are 0 to 3. The last column tells whether the request is gone once events
    // have run: a served one is, one out of range stays and leaves the start tab selected.
    void tabRequest_data()
    {
        QTest::addColumn<int>("startTab");
        QTest::addColumn<qint64>("request");
        QTest::addColumn<int>("expectedTab");
        QTest::addColumn<bool>("cleared");
        QTest::newRow("statistics from chat") << 0 << qint64(2) << 2 << true;
        QTest::newRow("chat from settings") << 3 << qint64(0) << 0 << true;
        QTest::newRow("settings from actions") << 1 << qint64(3) << 3 << true;
        // A request for the tab already shown moves nothing but still counts as served, so it must
        // be cleared too.
        QTest::newRow("current tab") << 1 << qint64(1) << 1 << true;
        QTest::newRow("4 is out of range") << 0 << qint64(4) << 0 << false;
        QTest::newRow("7 is out of range") << 2 << qint64(7) << 2 << false;
        QTest::newRow("-1 is out of range") << 1 << qint64(-1) << 1 << false;
        // The request is 64 bits wide while the tab is an int. Cut to 32 bits, the smallest qint64
        // becomes 0, a valid tab. The start tab is 0 as well, so here only the request staying
        // uncleared shows that the range was checked on the full value.
        QTest::newRow("most negative") << 0 << std::numeric_limits<qint64>::min() << 0 << false;
        QTest::newRow("largest") << 0 << std::numeric_limits<qint64>::max() << 0 << false;
    }
    void tabRequest()
    {
        QFETCH(int, startTab);
        QFETCH(qint64, request);
        QFETCH(int, expectedTab);
        QFETCH(bool, cleared);
        Fixture f;
        // Selects the start tab directly, without a request, so the only request in play is the
        // one under test.
        f.vm->selectTab(startTab);
        QCOMPARE(f.vm->selectedTab(), startTab);

        // The tab must change inside this call: the next check runs before any event is processed.
        f.state->setRequestedTabIndex(request);
        QCOMPARE(f.vm->selectedTab(), expectedTab);
        // Served requests are cleared later on the main thread, never inside the handler.
        QCOMPARE(f.state->requestedTabIndex(), std::optional<qint64>(request));
        // A fixed number of rounds instead of a wait for the request to vanish, because the rows
        // that expect it to stay must also show that it outlives event processing.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(f.state->requestedTabIndex().has_value(), !cleared);
        if (!cleared)
            QCOMPARE(*f.state->requestedTabIndex(), request);
        // Clearing the request is itself a change of the state and must not move the tab again.
        QCOMPARE(f.vm->selectedTab(), expectedTab);
    }

    void clearingDoesNotServeAgain()
    {
        Fixture f;
        // The spy is made on a fresh fixture showing tab 0, so the request for tab 2 gives the
        // first and only change expected. A second signal would mean that the clearing was handled
        // as a request.
        QSignalSpy tabChanges(f.vm.get(), &ContentViewModel::selectedTabChanged);
        f.state->setRequestedTabIndex(2);
        QTRY_VERIFY(!f.state->requestedTabIndex().has_value());
        QCOMPARE(tabChanges.count(), 1);
        QCOMPARE(f.vm->selectedTab(), 2);
    }

    void requestWaitingBeforeTheWindowIsServedAtOnce()
    {
        // A request set while no window observed it is served when one subscribes.
        Fixture f(false);
        f.state->setRequestedTabIndex(3);
        QCOMPARE(f.vm->selectedTab(), int(Tab::Chat));
        // Binding has to look at the value already in the state. Waiting for the next change alone
        // would leave the chat tab shown, as no further change comes.
        f.vm->bindToAppState(*f.state);
        QCOMPARE(f.vm->selectedTab(), int(Tab::Settings));
        QTRY_VERIFY(!f.state->requestedTabIndex().has_value());
    }

    void outOfRangeRequestStaysForLater()
    {
        Fixture f;
        f.state->setRequestedTabIndex(5);
        QCoreApplication::processEvents();
        QCOMPARE(f.state->requestedTabIndex(), std::optional<qint64>(5));
        // A later valid request replaces it and is served.
        f.state->setRequestedTabIndex(1);
        QCOMPARE(f.vm->selectedTab(), int(Tab::Actions));
        QTRY_VERIFY(!f.state->requestedTabIndex().has_value());
    }

    void tabButtons()
    {
        Fixture f;
        QSignalSpy tabChanges(f.vm.get(), &ContentViewModel::selectedTabChanged);
        // Taken before the buttons are used, to be compared with the keys after them.
        const QStringList keysBefore = f.store->keys();
        f.vm->selectTab(2);
        QCOMPARE(f.vm->selectedTab(), 2);
        // Pressing the selected tab again changes nothing.
        f.vm->selectTab(2);
        QCOMPARE(tabChanges.count(), 1);
        // Buttons leave the state alone: no request, no save.
        QVERIFY(!f.state->requestedTabIndex().has_value());
        // Flushing first brings out a write that is still held back, so that it would show in the
        // keys.
        f.store->flush();
        QCOMPARE(f.store->keys(), keysBefore);
        // 4 and -1 lie just outside the range on either side, and both leave tab 2 selected.
        f.vm->selectTab(4);
        f.vm->selectTab(-1);
        QCOMPARE(f.vm->selectedTab(), 2);
    }

    void tabsTable()
    {
        // The table needs no AppState, so a bare view model is enough. A position in the list is
        // the tab's index: 0 is the chat and 3 the settings, as in the requests above.
        const QVariantList tabs = ContentViewModel().tabs();
        QCOMPARE(tabs.size(), 4);
        const QStringList titles{QStringLiteral("聊天"), QStringLiteral("动作"), QStringLiteral("统计"),
                                 QStringLiteral("设置")};
        const QStringList icons{QStringLiteral("message"), QStringLiteral("bolt.fill"),
                                QStringLiteral("chart.bar.fill"), QStringLiteral("gearshape.fill")};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(tabs[i].toMap().value(QStringLiteral("title")).toString(), titles[i]);
            QCOMPARE(tabs[i].toMap().value(QStringLiteral("icon")).toString(), icons[i]);
        }
    }

    void layoutFollowsUiMode()
    {
        Fixture f;
        QVERIFY(!f.vm->compact());
        f.vm->selectTab(int(Tab::Actions));
        QSignalSpy layoutChanges(f.vm.get(), &ContentViewModel::compactChanged);
        f.state->setUiMode(AppState::UIMode::compact);
        QVERIFY(f.vm->compact());
        // The selected tab survives the switch of layout.
        QCOMPARE(f.vm->selectedTab(), int(Tab::Actions));
        f.state->setUiMode(AppState::UIMode::regular);
        QVERIFY(!f.vm->compact());
        // One signal for the switch to compact and one for the way back.
        QCOMPARE(layoutChanges.count(), 2);

        // A stored compact mode shows the compact layout from the start.
        Fixture g(false);
        g.state->setUiMode(AppState::UIMode::compact);
        // The mode was set before the binding, so compact holds here only if binding reads the
        // present mode.
        g.vm->bindToAppState(*g.state);
        QVERIFY(g.vm->compact());
    }

    // A light or dark theme decides by itself and states its scheme as the preference. The system
    // theme states None, and dark then follows systemDark.
    void themeColours_data()
    {
        QTest::addColumn<AppState::Theme>("theme");
        QTest::addColumn<bool>("systemDark");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("preference");
        QTest::newRow("light on a light system") << AppState::Theme::light << false << false
                                                 << int(ContentViewModel::SchemePreference::Light);
        QTest::newRow("light on a dark system") << AppState::Theme::light << true << false
                                                << int(ContentViewModel::SchemePreference::Light);
        QTest::newRow("dark on a light system") << AppState::Theme::dark << false << true
                                                << int(ContentViewModel::SchemePreference::Dark);
        QTest::newRow("system, light") << AppState::Theme::system << false << false
                                       << int(ContentViewModel::SchemePreference::None);
        QTest::newRow("system, dark") << AppState::Theme::system << true << true
                                      << int(ContentViewModel::SchemePreference::None);
    }
    void themeColours()
    {
        QFETCH(AppState::Theme, theme);
        QFETCH(bool, systemDark);
        QFETCH(bool, dark);
        QFETCH(int, preference);
        Fixture f;
        f.vm->setSystemDark(systemDark);
        f.state->setTheme(theme);
        QCOMPARE(int(f.vm->schemePreference()), preference);
        QCOMPARE(f.vm->dark(), dark);
        QCOMPARE(f.vm->sidebarBackground(), dark ? QColor(0x33, 0x33, 0x33) : QColor(Qt::white));
        QCOMPARE(f.vm->detailBackground(), dark ? QColor(Qt::black) : QColor(Qt::white));
        QCOMPARE(f.vm->unselectedForeground(), dark ? QColor(0x8e, 0x8e, 0x93) : f.vm->primaryColor());
        // QColor::rgb() leaves out the alpha, so the hue is compared here and the opacity on the
        // next line.
        QCOMPARE(f.vm->selectedButtonBackground().rgb(), f.vm->accentColor().rgb());
        // A tolerance is needed because QColor stores alpha as an integer, and 0.1 does not come
        // back exactly.
        QVERIFY(qAbs(f.vm->selectedButtonBackground().alphaF() - 0.1f) < 0.001f);
        // The window palette is the one of the scheme the colours are picked by, the system's too:
        // the desktop's own palette may be light under a dark scheme.
        const QColor window = f.vm->palette().value(QStringLiteral("window")).value<QColor>();
        // Lightness runs from 0 to 255, so 128 splits it in half. Dark needs a window below it and
        // text at or above it, light the reverse.
        QCOMPARE(window.lightness() < 128, dark);
        const QColor text = f.vm->palette().value(QStringLiteral("text")).value<QColor>();
        QCOMPARE(text.lightness() >= 128, dark);
    }

    void systemAppearanceChangeRecolours()
    {
        Fixture f;
        f.state->setTheme(AppState::Theme::system);
        // Sets a known start before the spy is made, so that the next call is a real change
        // whatever the desktop's own scheme is.
        f.vm->setSystemDark(false);
        QSignalSpy colours(f.vm.get(), &ContentViewModel::colorsChanged);
        f.vm->setSystemDark(true);
        QCOMPARE(colours.count(), 1);
        QCOMPARE(f.vm->sidebarBackground(), QColor(0x33, 0x33, 0x33));
        // A forced theme ignores the system.
        f.state->setTheme(AppState::Theme::light);
        // The system is still dark at this point, so white can only come from the forced light
        // theme.
        QCOMPARE(f.vm->detailBackground(), QColor(Qt::white));
    }

    // --- menu commands ------------------------------------------------------------------

    void aboutFromTheChatTab()
    {
        Fixture f;
        QCOMPARE(f.vm->selectedTab(), int(Tab::Chat));
        // The command sets both a tab request and a section request. The tab request is served
        // within the call, so the settings tab is selected at once.
        f.commands->openAboutCommand();
        QCOMPARE(f.vm->selectedTab(), int(Tab::Settings));
        QCOMPARE(f.state->requestedSettingsSection(), std::optional<QString>(QStringLiteral("about")));
        QTRY_VERIFY(!f.state->requestedTabIndex().has_value());
        // The section request waits for the settings screen, which clears it itself.
        QCOMPARE(f.state->requestedSettingsSection(), std::optional<QString>(QStringLiteral("about")));
    }

    // The section is empty, about or models before the command. Opening the settings must leave
    // each as it was, also when the settings tab is already selected.
    void settingsFromAnotherTabKeepsTheSection_data()
    {
        QTest::addColumn<int>("startTab");
        QTest::addColumn<std::optional<QString>>("section");
        QTest::newRow("actions, no section") << int(Tab::Actions) << std::optional<QString>();
        QTest::newRow("statistics, pending about") << int(Tab::Statistics)
                                                   << std::optional<QString>(QStringLiteral("about"));
        QTest::newRow("settings already shown") << int(Tab::Settings)
                                                << std::optional<QString>(QStringLiteral("models"));
    }
    void settingsFromAnotherTabKeepsTheSection()
    {
        QFETCH(int, startTab);
        QFETCH(std::optional<QString>, section);
        Fixture f;
        f.vm->selectTab(startTab);
        f.state->setRequestedSettingsSection(section);
        f.commands->openSettingsCommand();
        QCOMPARE(f.vm->selectedTab(), int(Tab::Settings));
        QTRY_VERIFY(!f.state->requestedTabIndex().has_value());
        QCOMPARE(f.state->requestedSettingsSection(), section);
    }

    void aboutTwiceIsServedTwice()
    {
        Fixture f;
        f.commands->openAboutCommand();
        // The first request has to be cleared before the second command, so that the same index is
        // set again from an empty value.
        QTRY_VERIFY(!f.state->requestedTabIndex().has_value());
        // Leaves the settings, or the second command's switch could not be told from the first
        // one's.
        f.vm->selectTab(int(Tab::Chat));
        f.state->setRequestedSettingsSection(std::nullopt); // as the settings screen would
        f.commands->openAboutCommand();
        QCOMPARE(f.vm->selectedTab(), int(Tab::Settings));
        QCOMPARE(f.state->requestedSettingsSection(), std::optional<QString>(QStringLiteral("about")));
        QTRY_VERIFY(!f.state->requestedTabIndex().has_value());
    }

    void commandWithoutAnyWindowLeavesTheRequest()
    {
        // No window at all: the request stays, and the next window shows settings at once.
        Fixture f(false);
        f.commands->openSettingsCommand();
        QCoreApplication::processEvents();
        // 3 is the index of the settings tab. Processing events does not clear the request, as
        // nothing has served it.
        QCOMPARE(f.state->requestedTabIndex(), std::optional<qint64>(3));
        // With no window to raise the call returns false, and the request still waits in the
        // state.
        QVERIFY(!f.windows.bringMainWindowToFront());
        f.vm->bindToAppState(*f.state);
        QCOMPARE(f.vm->selectedTab(), int(Tab::Settings));
        QTRY_VERIFY(!f.state->requestedTabIndex().has_value());
    }
};

TEGU_TEST_MAIN(TestNavigation)
#include "test_navigation.moc"
