#include "app/start_up_sequence.h"

#include "app/leftover_backup.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "state/service_registry.h"

#include <QPointer>

namespace tegu {

StartUpSequence::StartUpSequence(AppState& state, StartUpServices services, GatewayServiceInterface* gateway,
                                 QString applicationsDir, QObject* parent)
    : QObject(parent), m_state(state), m_services(std::move(services)), m_gateway(gateway),
      m_applicationsDir(std::move(applicationsDir))
{
}

void StartUpSequence::startUpOnAppear()
{
    removeLeftoverAppBackup(m_applicationsDir);
    if (m_services.startActionScheduler)
        m_services.startActionScheduler(m_state);
    if (m_services.autoCheckForUpdates)
        m_services.autoCheckForUpdates(m_state);
    if (m_services.trackUV)
        m_services.trackUV();

    // The gateways start once this handler has returned, still on the main thread.
    QPointer<AppState> state(&m_state);
    GatewayServiceInterface* gateway = m_gateway;
    postToMain(this, [state, gateway] {
        if (state)
            startEnabledModelGateways(*state, gateway);
    });
}

QString StartUpSequence::errorDescription(const ErrorInfo& error)
{
    return QStringLiteral("Error Domain=%1 Code=%2 \"%3\"").arg(error.domain).arg(error.code).arg(error.text);
}

VoidResult<ErrorInfo> StartUpSequence::startModelGateway(AppState& state, const ModelGateway& gateway,
                                                         GatewayServiceInterface& service)
{
    for (const AIModel& model : state.models()) {
        if (model.id == gateway.modelId)
            return service.startServer(gateway, model);
    }
    return makeErr(ErrorInfo{QStringLiteral("ModelGateway"), 2, QStringLiteral("找不到指定的模型")});
}

void StartUpSequence::startEnabledModelGateways(AppState& state, GatewayServiceInterface* gateway)
{
    const QList<ModelGateway> gateways = state.modelGateways();
    if (gateways.isEmpty())
        return;
    if (!gateway) {
        // Without the service nothing can run; the user's switches stay as they are.
        logLine(QStringLiteral("[ModelGateway] Gateway service unavailable, enabled gateways not started"));
        return;
    }
    for (const ModelGateway& entry : gateways) {
        if (!entry.isEnabled)
            continue;
        const auto result = startModelGateway(state, entry, *gateway);
        if (result.isOk())
            continue;
        logLine(QStringLiteral("[ModelGateway] Failed to start gateway '") + entry.title + QStringLiteral("': ")
                + errorDescription(result.error()));
        // The list may have changed while the earlier gateways started.
        QList<ModelGateway> current = state.modelGateways();
        for (ModelGateway& candidate : current) {
            if (candidate.id != entry.id)
                continue;
            candidate.isEnabled = false;
            state.setModelGateways(current);
            state.saveData();
            break;
        }
    }
}

} // namespace tegu
