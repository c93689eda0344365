// The real main window under a virtual display: regular and compact layouts in light
// and dark theme (saved as PNGs in the build folder), the window controls, and the
// start-up sequence running once when the window is first shown.
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"

#include "app/content_view_model.h"
#include "app/menu_commands.h"
#include "app/tegu_app.h"
#include "platform/appearance.h"
#include "app/window_controller.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::colorDistance;
using tegu::test::findItem;
using tegu::test::sceneRect;

namespace {

// A colour drawn with alpha over an opaque background.
QColor over(QColor top, QColor bottom)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                            float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

// How many pixels of rect are within tolerance of colour.
int countNear(const QImage& image, QRect rect, QColor colour, int tolerance = 60)
{
    rect = rect.intersected(image.rect());
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (colorDistance(image.pixelColor(x, y), colour) <= tolerance)
                ++n;
    return n;
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;
    int m_startUps = 0;

    QQuickWindow* window() const { return m_app->mainWindow(); }
    QQuickItem* item(const char* name) const { return findItem(window()->contentItem(), QString::fromLatin1(name)); }

    QImage grab()
    {
        // Let bindings, loaders and images settle, then take a frame.
        QTest::qWait(150);
        QImage image = window()->grabWindow();
        return image.convertToFormat(QImage::Format_RGB32);
    }

private Q_SLOTS:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store);
        m_app = std::make_unique<TeguApp>(*m_state);
        m_app->setInstallLocation(InstallLocation{});
        m_app->startUpServices().trackUV = [this] { ++m_startUps; };
        QVERIFY(m_app->createWindow());
        QVERIFY(!m_app->hasStartedUp());
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QCOMPARE(m_startUps, 1);
    }

    void cleanupTestCase() { m_app.reset(); }

    void windowShape()
    {
        QVERIFY(window()->flags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(window()->minimumSize(), QSize(900, 600));
        QVERIFY(window()->width() >= 900 && window()->height() >= 600);
        QCOMPARE(window()->title(), QStringLiteral("TEGU"));
    }

    void startUpRunsOncePerProcess()
    {
        window()->hide();
        window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QCOMPARE(m_startUps, 1);
    }

    void screenshots_data()
    {
        QTest::addColumn<AppState::UIMode>("mode");
        QTest::addColumn<AppState::Theme>("theme");
        QTest::addColumn<int>("tab");
        QTest::newRow("regular-light") << AppState::UIMode::regular << AppState::Theme::light << 0;
        QTest::newRow("regular-dark") << AppState::UIMode::regular << AppState::Theme::dark << 1;
        QTest::newRow("compact-light") << AppState::UIMode::compact << AppState::Theme::light << 2;
        QTest::newRow("compact-dark") << AppState::UIMode::compact << AppState::Theme::dark << 3;
    }
    void screenshots()
    {
        QFETCH(AppState::UIMode, mode);
        QFETCH(AppState::Theme, theme);
        QFETCH(int, tab);
        m_state->setUiMode(mode);
        m_state->setTheme(theme);
        m_state->setRequestedTabIndex(tab);
        QTRY_VERIFY(!m_state->requestedTabIndex().has_value());

        const ContentViewModel& vm = m_app->contentViewModel();
        const bool dark = theme == AppState::Theme::dark;
        // the message and Markdown views draw by the chosen theme too, not by the desktop's
        QCOMPARE(Appearance::shared().isDark(), dark);
        const QColor detailBg = dark ? QColor(Qt::black) : QColor(Qt::white);
        const QColor sidebarBg = dark ? QColor(0x33, 0x33, 0x33) : QColor(Qt::white);
        const QColor accent = vm.accentColor();
        const QColor unselected = over(vm.unselectedForeground(), mode == AppState::UIMode::regular ? sidebarBg : detailBg);

        const QImage image = grab();
        const QString folder = QStringLiteral(TEGU_BINARY_DIR "/app-screenshots");
        QDir().mkpath(folder);
        QVERIFY(image.save(folder + QStringLiteral("/main-window-%1.png").arg(QString::fromLatin1(QTest::currentDataTag()))));
        QCOMPARE(image.size(), window()->size() * window()->devicePixelRatio());

        const QPoint inDetail(700, 400);
        QCOMPARE(image.pixelColor(inDetail), detailBg);

        // The screen of the requested tab is the one shown.
        const char* screens[] = {"chatScreen", "actionsScreen", "statisticsScreen", "settingsScreen"};
        QVERIFY(item(screens[tab]));
        // The settings screen's own module is loaded with its tab, not with the window.
        QCOMPARE(item("settingsSidebar") != nullptr, tab == 3);
        for (int i = 0; i < 4; ++i)
            if (i != tab)
                QVERIFY(!item(screens[i]));

        // Window controls: two plain circles while the pointer is elsewhere.
        QQuickItem* closeControl = item("closeControl");
        QQuickItem* minimizeControl = item("minimizeControl");
        QVERIFY(closeControl && minimizeControl);
        const QRect closeRect = sceneRect(closeControl);
        QCOMPARE(closeRect.size(), QSize(12, 12));
        QVERIFY(closeRect.center().x() < 40 && closeRect.center().y() < 40);
        QVERIFY(colorDistance(image.pixelColor(closeRect.center()), QColor(0xff, 0x5f, 0x57)) < 30);
        QVERIFY(colorDistance(image.pixelColor(sceneRect(minimizeControl).center()), QColor(0xfe, 0xbd, 0x2e)) < 30);

        // A filled symbol to compare against (the chat outline is too thin to count on).
        const int other = tab == 2 ? 3 : 2;
        QQuickItem* selectedButton = nullptr;
        QQuickItem* otherButton = nullptr;
        if (mode == AppState::UIMode::regular) {
            QQuickItem* sidebar = item("sidebar");
            QVERIFY(sidebar);
            QCOMPARE(sceneRect(sidebar), QRect(0, 0, 100, window()->height()));
            QCOMPARE(image.pixelColor(50, window()->height() - 20), sidebarBg);
            QVERIFY(!item("compactNav"));
            // The title is drawn in the primary colour.
            const QRect title = sceneRect(item("sidebarTitle"));
            QVERIFY(countNear(image, title, over(vm.primaryColor(), sidebarBg), 40) > 20);
            selectedButton = item(QByteArray("sidebarButton" + QByteArray::number(tab)).constData());
            otherButton = item(QByteArray("sidebarButton" + QByteArray::number(other)).constData());
            // The selected button has the tinted background at its right end; the others none.
            const QRect sel = sceneRect(selectedButton);
            QVERIFY(colorDistance(image.pixelColor(sel.right() - 3, sel.center().y()), over(vm.selectedButtonBackground(), sidebarBg)) < 12);
            const QRect oth = sceneRect(otherButton);
            QCOMPARE(image.pixelColor(oth.right() - 3, oth.center().y()), sidebarBg);
        } else {
            QVERIFY(!item("sidebar"));
            // The screen fills the window, the icon row floats at the bottom left.
            // (At the right: the settings screen draws its own sidebar at the left.)
            QCOMPARE(image.pixelColor(window()->width() - 20, 400), detailBg);
            const QRect nav = sceneRect(item("compactNav"));
            QCOMPARE(nav, QRect(0, window()->height() - 50, 160, 50));
            selectedButton = item(QByteArray("compactButton" + QByteArray::number(tab)).constData());
            otherButton = item(QByteArray("compactButton" + QByteArray::number(other)).constData());
            QCOMPARE(sceneRect(selectedButton).size(), QSize(36, 40));
        }
        QVERIFY(selectedButton && otherButton);
        // Selected symbol (and title) in the accent colour, the others in gray or primary.
        QVERIFY(countNear(image, sceneRect(selectedButton), accent) > 15);
        QCOMPARE(countNear(image, sceneRect(otherButton), accent, 40), 0);
        QVERIFY(countNear(image, sceneRect(otherButton), unselected, 40) > 15);
    }

    void hoverShowsTheGlyph()
    {
        m_state->setUiMode(AppState::UIMode::regular);
        m_state->setTheme(AppState::Theme::light);
        QQuickItem* closeControl = item("closeControl");
        QVERIFY(closeControl);
        const QRect rect = sceneRect(closeControl);
        QImage before = grab();
        QVERIFY(colorDistance(before.pixelColor(rect.center()), QColor(0xff, 0x5f, 0x57)) < 30);
        QTest::mouseMove(window(), rect.center());
        QTRY_VERIFY(closeControl->property("isHovered").toBool());
        QImage hovered = grab();
        hovered.copy(rect.adjusted(-4, -4, 4, 4)).scaled(160, 160).save(QStringLiteral(TEGU_BINARY_DIR "/app-screenshots/close-control-hovered.png"));
        // The black "xmark" crosses the centre of the circle.
        QVERIFY(colorDistance(hovered.pixelColor(rect.center()), Qt::black) < 200);
        QVERIFY(countNear(hovered, rect, Qt::black, 200) > 5);
        // The minimise control stays plain.
        const QRect minimize = sceneRect(item("minimizeControl"));
        QVERIFY(colorDistance(hovered.pixelColor(minimize.center()), QColor(0xfe, 0xbd, 0x2e)) < 30);
        QTest::mouseMove(window(), QPoint(700, 400));
        QTRY_VERIFY(!closeControl->property("isHovered").toBool());
    }

    void tabButtonSwitchesScreens()
    {
        m_state->setUiMode(AppState::UIMode::regular);
        QTest::qWait(50);
        QQuickItem* statistics = item("sidebarButton2");
        QVERIFY(statistics);
        QTest::mouseClick(window(), Qt::LeftButton, {}, sceneRect(statistics).center());
        QTRY_COMPARE(m_app->contentViewModel().selectedTab(), 2);
        QTRY_VERIFY(item("statisticsScreen"));
        QVERIFY(!m_state->requestedTabIndex().has_value());
    }

    // The settings page's scroll bar stands clear of the window's right resize edge: a drag
    // on its handle, at the window's edge too, scrolls the page.
    void settingsScrollBarClearOfTheResizeEdge()
    {
        m_state->setUiMode(AppState::UIMode::regular);
        m_state->setRequestedTabIndex(3);
        QTRY_VERIFY(!m_state->requestedTabIndex().has_value());
        QQuickItem* tools = nullptr;
        QTRY_VERIFY((tools = item("section_tools")) != nullptr);
        QTest::mouseClick(window(), Qt::LeftButton, {}, sceneRect(tools).center());
        QQuickItem* scroll = nullptr;
        QTRY_VERIFY((scroll = item("settingsScroll")) != nullptr);
        auto* flick = scroll->property("contentItem").value<QQuickItem*>();
        QVERIFY(flick);
        // the view's vertical bar, however it is made
        QQuickItem* bar = nullptr;
        const auto verticalBar = [&] {
            for (QQuickItem* child : scroll->childItems())
                if (child->inherits("QQuickScrollBar") && child->property("orientation").toInt() == Qt::Vertical)
                    return child;
            return static_cast<QQuickItem*>(nullptr);
        };
        QTRY_VERIFY((bar = verticalBar()) && bar->isVisible());
        QTRY_VERIFY(flick->property("contentHeight").toReal() > flick->height() + 200);
        QQuickItem* edge = item("rightResizeEdge");
        QVERIFY(edge);
        auto* handle = bar->property("contentItem").value<QQuickItem*>();
        QVERIFY(handle);
        QVERIFY2(!sceneRect(bar).intersects(sceneRect(edge)), "the scroll bar lies under the resize edge");

        // a drag on the handle's right side scrolls
        flick->setProperty("contentY", 0);
        QTRY_VERIFY(handle->height() > 0);
        const QRect at = sceneRect(handle);
        const QPoint from(at.right(), at.top() + 10);
        QTest::mousePress(window(), Qt::LeftButton, {}, from);
        for (int dy = 10; dy <= 100; dy += 10)
            QTest::mouseMove(window(), from + QPoint(0, dy));
        // the bar shown while it is dragged
        QTest::qWait(150);
        QVERIFY(window()->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/app-screenshots/settings-scroll-bar.png")));
        QTest::mouseRelease(window(), Qt::LeftButton, {}, from + QPoint(0, 100));
        QTRY_VERIFY(flick->property("contentY").toReal() > 50);
    }

    void settingsShortcut()
    {
        m_app->contentViewModel().selectTab(0);
        window()->requestActivate();
        QTRY_VERIFY(QGuiApplication::focusWindow() == window());
        QTest::keyClick(window(), Qt::Key_Comma, Qt::ControlModifier);
        QTRY_COMPARE(m_app->contentViewModel().selectedTab(), 3);
        QTRY_VERIFY(!m_state->requestedTabIndex().has_value());
        QVERIFY(!m_state->requestedSettingsSection().has_value());
    }

    void applicationMenuFromTheTopArea_data()
    {
        QTest::addColumn<QByteArray>("menuItem");
        QTest::addColumn<bool>("about");
        QTest::newRow("about") << QByteArray("aboutMenuItem") << true;
        QTest::newRow("settings") << QByteArray("settingsMenuItem") << false;
    }
    void applicationMenuFromTheTopArea()
    {
        QFETCH(QByteArray, menuItem);
        QFETCH(bool, about);
        m_state->setRequestedSettingsSection(std::nullopt);
        m_app->contentViewModel().selectTab(1);
        QTest::qWait(50);
        // The right button on the strip that stands in for the title bar opens the menu.
        QTest::mouseClick(window(), Qt::RightButton, {}, QPoint(600, 12));
        QQuickItem* entry = nullptr;
        QTRY_VERIFY((entry = item(menuItem.constData())) && entry->isVisible());
        QTest::qWait(300); // the menu's opening transition
        QTest::mouseClick(window(), Qt::LeftButton, {}, sceneRect(entry).center());
        QTRY_COMPARE(m_app->contentViewModel().selectedTab(), 3);
        QTRY_VERIFY(!m_state->requestedTabIndex().has_value());
        // The settings screen serves the request (and clears it): about opens its about section.
        QQuickItem* title = nullptr;
        QTRY_VERIFY((title = item("sectionTitle")));
        QTRY_COMPARE(title->property("text").toString(), about ? QStringLiteral("关于") : QStringLiteral("通用模型设置"));
        QTRY_VERIFY(!m_state->requestedSettingsSection().has_value());
    }

    void keyWindowActions()
    {
        // No key window: nothing happens to a window that does not take focus.
        QWindow other;
        other.setFlag(Qt::WindowDoesNotAcceptFocus);
        other.resize(200, 200);
        window()->hide();
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        QTRY_VERIFY(QGuiApplication::focusWindow() == nullptr);
        m_app->windowController().performKeyWindowAction(WindowController::KeyWindowAction::PerformClose);
        QVERIFY(other.isVisible());
        // Neither key nor a shown main window: the menu commands bring nothing forward.
        QVERIFY(!m_app->windowController().bringMainWindowToFront());
        other.hide();

        // The key window receives the close request of its close control.
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QVERIFY(m_app->windowController().bringMainWindowToFront());
        window()->requestActivate();
        QTRY_VERIFY(QGuiApplication::focusWindow() == window());
        QTest::qWait(100);
        QTest::mouseClick(window(), Qt::LeftButton, {}, sceneRect(item("closeControl")).center());
        QTRY_VERIFY(!window()->isVisible());
    }

    // The stored frame comes back at least at the minimum size, no larger than its screen,
    // and only on a screen that still shows a good part of it.
    void restoredFrame_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QRect>("expected"); // null: the default place
        QTest::newRow("as stored") << "120 80 1000 650" << QRect(120, 80, 1000, 650);
        QTest::newRow("below the minimum") << "10 20 300 200" << QRect(10, 20, 900, 600);
        QTest::newRow("larger than the screen") << "0 0 3000 2000" << QRect(0, 0, 1920, 1080);
        QTest::newRow("off every screen") << "5000 4000 1000 700" << QRect();
        QTest::newRow("a sliver on screen") << "1880 100 1000 700" << QRect();
        QTest::newRow("nothing stored") << "" << QRect();
        QTest::newRow("not numbers") << "a b c d" << QRect();
    }
    void restoredFrame()
    {
        QFETCH(QString, stored);
        QFETCH(QRect, expected);
        const auto frame = WindowController::restoredFrame(stored, {QRect(0, 0, 1920, 1080)}, QSize(900, 600));
        QCOMPARE(frame.value_or(QRect()), expected);
    }

    // The window's place and size, changed by the user, are those of the next start.
    void frameKeptAcrossRestarts()
    {
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        const QRect chosen(140, 90, 1010, 640);
        window()->setGeometry(chosen);
        // the window system reports the new frame back, and it is kept
        QTRY_COMPARE(m_store->string(WindowController::kFrameKey).value_or(QString()), QStringLiteral("140 90 1010 640"));
        m_app.reset();
        m_store->flush();

        // the next start, on the same store read afresh
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store);
        m_app = std::make_unique<TeguApp>(*m_state);
        m_app->setInstallLocation(InstallLocation{});
        QVERIFY(m_app->createWindow());
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QTRY_COMPARE(window()->geometry().size(), chosen.size());
        QTRY_COMPARE(window()->position(), chosen.topLeft());
    }
};

TEGU_TEST_GUI_MAIN(TestMainWindow)
#include "test_main_window.moc"
