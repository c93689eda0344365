#include "app/start_up_sequence.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "state/service_registry.h"

#include <QCoreApplication>
#include <QPointer>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[ModelGateway] ");
} // namespace

StartUpSequence::StartUpSequence(AppState& state, StartUpServices services, InstallLocation install, QObject* parent)
    : QObject(parent), m_state(state), m_services(std::move(services)), m_install(std::move(install))
{
}

void StartUpSequence::startUpOnAppear()
{
    removeLeftoverAppBackup(m_install, QCoreApplication::applicationFilePath());
    if (m_services.startActionScheduler)
        m_services.startActionScheduler(m_state);
    if (m_services.autoCheckForUpdates)
        m_services.autoCheckForUpdates(m_state);
    if (m_services.trackUV)
        m_services.trackUV();

    // The gateways start once this handler has returned, still on the main thread.
    QPointer<AppState> state(&m_state);
    postToMain(this, [state] {
        if (state)
            startEnabledModelGateways(*state);
    });
}

void StartUpSequence::startEnabledModelGateways(AppState& state)
{
    const QList<ModelGateway> gateways = state.modelGateways();
    if (gateways.isEmpty())
        return;
    if (!ServiceRegistry::gateway) {
        // Without the service nothing can run; the user's switches stay as they are.
        logLine(kTag + QStringLiteral("Gateway service unavailable, enabled gateways not started"));
        return;
    }
    for (const ModelGateway& entry : gateways) {
        if (!entry.isEnabled)
            continue;
        const auto result = state.startModelGateway(entry);
        if (result.isOk())
            continue;
        logLine(kTag + QStringLiteral("Failed to start gateway '") + entry.title + QStringLiteral("': ")
                + AppState::gatewayErrorDescription(result.error()));
        // Looked up again: the list may have changed while the earlier gateways started.
        for (const ModelGateway& candidate : state.modelGateways()) {
            if (candidate.id != entry.id)
                continue;
            ModelGateway off = candidate;
            off.isEnabled = false;
            state.updateModelGateway(off); // saves
            break;
        }
    }
}

} // namespace tegu
