#pragma once
// What the application does once its main window is first shown, in this order:
// remove the previous self-update's backup, start the action scheduler, run the
// automatic update check, send the daily usage ping, and - after the caller has
// returned - start every enabled model gateway, switching off and saving any that
// cannot start.

#include "updater/install_locator.h"

#include <QObject>
#include <QString>
#include <functional>

namespace tegu {

class AppState;

// The services the sequence calls. An empty slot is a service that is not part of the
// application yet: its step is skipped and nothing else changes.
struct StartUpServices {
    std::function<void(AppState&)> startActionScheduler; // timer + one check at once
    std::function<void(AppState&)> autoCheckForUpdates;  // at most once a day, when enabled
    std::function<void()> trackUV;                       // the daily anonymous usage ping
};

class StartUpSequence : public QObject {
    Q_OBJECT
public:
    // install: where the previous self-update left its backup (none: nothing to look at).
    StartUpSequence(AppState& state, StartUpServices services, InstallLocation install, QObject* parent = nullptr);

    // Steps 1 to 4 run now; the gateways start from the event loop afterwards.
    void startUpOnAppear();

    // Starts the enabled gateways of a copy of the list, in order; a failure is printed,
    // and the gateway (looked up again by id) is switched off and the state saved. While
    // no gateway service is wired nothing is started and no switch is touched.
    static void startEnabledModelGateways(AppState& state);

private:
    AppState& m_state;
    StartUpServices m_services;
    InstallLocation m_install;
};

} // namespace tegu
