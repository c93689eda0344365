// A settings edit that has not settled when the application quits is written at quit. The
// test starts its own executable, which runs the application's own start-up
// (runApplication, as main() does), moves a stepper of a settings page and quits at once,
// well inside the settle time; the test then reads the store that run left. A second run
// watches the window, which goes before those writes.

#include "common/qt_warnings.h"
#include "common/app_phase.h"
#include "common/test_main.h"

#include "app/application_main.h"
#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/save_policy.h"
#include "views/settings/settings_page.h"

#include <QTemporaryDir>
#include <QWindow>
#include <cstdio>
#include <optional>

using namespace tegu;

namespace {

constexpr char kPhaseVariable[] = "TEGU_SETTINGS_QUIT_PHASE";
constexpr qint64 kDepth = 37;

int editAndQuit(int argc, char** argv, bool watchWindow)
{
    int status = 1;
    // Whether the window was hidden, and whether the quit's writes were still to come then.
    std::optional<bool> hiddenBeforeWrites;
    const int exitCode = runApplication(argc, argv, [&](TeguApp& app) {
        AppState& state = AppState::shared();
        if (watchWindow) {
            QObject::connect(app.mainWindow(), &QWindow::visibleChanged, app.mainWindow(), [&state, &hiddenBeforeWrites](bool visible) {
                if (!visible && !hiddenBeforeWrites)
                    hiddenBeforeWrites = state.savePolicy().hasPendingSave();
            });
        }
        SettingsPage page(state, {SettingRow::stepper(QStringLiteral("chat"), QStringLiteral("maxCallDepth"),
                                                      QStringLiteral("最大调用深度"),
                                                      stateSetting(state, "maxCallDepth"), 0, 100)});
        const qint64 saves = state.saveCount();
        page.setValue(QStringLiteral("maxCallDepth"), kDepth);
        // Still waiting to settle when the quit comes.
        const bool waiting = state.savePolicy().hasPendingSave() && state.saveCount() == saves
                             && UserDefaults::standard().integer(QStringLiteral("maxCallDepth")) != kDepth;
        if (!waiting)
            std::fprintf(stdout, "QUIT-FAIL the edit was saved before the quit\n");
        status = waiting ? 0 : 2;
        QCoreApplication::quit();
    });
    if (watchWindow && hiddenBeforeWrites != true) {
        std::fprintf(stdout, "QUIT-FAIL the window was %s\n",
                     hiddenBeforeWrites ? "hidden only after the quit's writes" : "never hidden");
        status = 3;
    }
    return exitCode != 0 ? exitCode : status;
}

} // namespace

class TestSettingsQuit : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void anUnsettledEditIsWrittenAtQuit()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(tegu::test::runAppPhase(m_home.path(), kPhaseVariable, QStringLiteral("edit"), "QUIT-FAIL"));

        UserDefaults store(m_home.path() + QStringLiteral("/data/com.tegu/defaults.sqlite3"));
        QCOMPARE(store.integer(QStringLiteral("maxCallDepth")), kDepth);
    }

    // Quitting with the window shown (a termination signal, say) hides it at once: the writes
    // the quit still makes happen behind it.
    void theWindowGoesBeforeTheQuitsWrites()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(tegu::test::runAppPhase(home.path(), kPhaseVariable, QStringLiteral("watch"), "QUIT-FAIL"));
    }
};

int main(int argc, char** argv)
{
    if (!qgetenv(kPhaseVariable).isEmpty())
        return editAndQuit(argc, argv, qgetenv(kPhaseVariable) == "watch");
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestSettingsQuit tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_settings_quit.moc"
