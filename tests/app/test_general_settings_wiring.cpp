// The general settings page in the application's own window: choosing a theme or a layout on
// the page changes the main window at once (its colours, its compact navigation) and is
// stored for the next start.
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"

#include "app/content_view_model.h"
#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/save_policy.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::findItem;

class TestGeneralSettingsWiring : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;

    QQuickItem* item(const QString& name) const { return findItem(m_app->mainWindow()->contentItem(), name); }
    bool press(const QString& name)
    {
        QQuickItem* found = nullptr;
        if (!test::waitUntil([&] { return (found = item(name)) && found->isVisible(); }))
            return false;
        return QMetaObject::invokeMethod(found, "clicked");
    }

    // The space below the settings sidebar's list of sections.
    double sidebarFoot() const
    {
        QQuickItem* sidebar = item("settingsSidebar");
        QQuickItem* list = item("sectionList");
        return sidebar && list ? sidebar->height() - (list->y() + list->height()) : -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store);
        m_app = std::make_unique<TeguApp>(*m_state);
        m_app->setInstallLocation(InstallLocation{});
        QVERIFY(m_app->createWindow());
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app->mainWindow()));
    }
    void cleanupTestCase() { m_app.reset(); }

    void themeAndLayoutApplyToTheWindow()
    {
        ContentViewModel& content = m_app->contentViewModel();
        QCOMPARE(m_state->theme(), AppState::Theme::light);
        QVERIFY(!content.dark());
        QVERIFY(!content.compact());
        content.selectTab(int(ContentViewModel::Tab::Settings));
        QVERIFY(press("section_general"));
        QVERIFY(test::waitUntil([&] { return item("generalPage") != nullptr; }));

        QVERIFY(press("tab_暗色"));
        QCOMPARE(m_state->theme(), AppState::Theme::dark);
        QVERIFY(content.dark());
        QVERIFY(content.palette().value("window").value<QColor>().lightness() < 100);
        QVERIFY(press("tab_简洁模式"));
        QVERIFY(content.compact());
        QVERIFY(test::waitUntil([&] { return item("compactNav") != nullptr; }));
        // The settings tab stays shown, now in the compact layout, and on the general page:
        // the screen moves into the new layout.
        QCOMPARE(content.selectedTab(), int(ContentViewModel::Tab::Settings));
        QTest::qWait(100);
        QVERIFY(item("generalPage") != nullptr && item("generalPage")->isVisible());
        QVERIFY(item("modelsPage") == nullptr);
        // The settings sidebar's list ends above the compact navigation (its foot keeps room for a
        // focus ring).
        QTRY_COMPARE(sidebarFoot(), 54.0);
        QTest::qWait(150);
        QVERIFY(m_app->mainWindow()->grabWindow().save(TEGU_BINARY_DIR "/screenshots/app_general_compact_dark.png"));

        // Both were stored by the choice itself.
        m_state->savePolicy().flush();
        {
            AppState reloaded(*m_store, AppState::Initialisation::loadOnly);
            QCOMPARE(reloaded.theme(), AppState::Theme::dark);
            QCOMPARE(reloaded.uiMode(), AppState::UIMode::compact);
        }

        QVERIFY(press("tab_亮色"));
        QVERIFY(!content.dark());
        QVERIFY(press("tab_常规模式"));
        QVERIFY(!content.compact());
        QVERIFY(test::waitUntil([&] { return item("compactNav") == nullptr; }));
        QTRY_COMPARE(sidebarFoot(), 4.0);
        QVERIFY(item("generalPage") != nullptr && item("generalPage")->isVisible());
    }
};

TEGU_TEST_GUI_MAIN(TestGeneralSettingsWiring)
#include "test_general_settings_wiring.moc"
