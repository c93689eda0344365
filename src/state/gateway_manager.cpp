// Local model gateways: records, start and the on/off switch.

#include "state/gateway_manager.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/service_registry.h"

#include <algorithm>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[ModelGateway] ");
const QString kGatewayDomain = QStringLiteral("ModelGateway");

// Row of the gateway with this id, or -1 when there is none. A row is good only until the list
// changes, so it is looked up again after steps that may alter the list.
qsizetype indexOfGateway(const QList<ModelGateway>& gateways, const QUuid& id)
{
    const auto it = std::find_if(gateways.cbegin(), gateways.cend(), [&](const ModelGateway& g) { return g.id == id; });
    return it == gateways.cend() ? -1 : it - gateways.cbegin();
}
} // namespace

ErrorInfo GatewayManager::gatewayModelMissingError()
{
    return ErrorInfo{kGatewayDomain, 2, QStringLiteral("找不到指定的模型")};
}

ErrorInfo GatewayManager::gatewayPortInvalidError()
{
    return ErrorInfo{kGatewayDomain, 3, QStringLiteral("端口必须在 0 到 65535 之间")};
}

ErrorInfo GatewayManager::gatewayServiceUnavailableError()
{
    return ErrorInfo{kGatewayDomain, 4, QStringLiteral("模型网关服务不可用")};
}

QString GatewayManager::gatewayErrorDescription(const ErrorInfo& error)
{
    // The text is filled in last, so a "%1" inside it is not taken for a placeholder. A bad port
    // starts as: Error Domain=ModelGateway Code=3.
    return QStringLiteral("Error Domain=%1 Code=%2 \"%3\"").arg(error.domain).arg(error.code).arg(error.text);
}

// Stores the record under a fresh id and does not call startModelGateway, even with isEnabled
// true. The port and the model id are taken as given; they are checked when a server is started.
void GatewayManager::addModelGateway(const QString& title, qint64 port, ModelGateway::OutputType outputType,
                                     const QUuid& modelId, bool isEnabled)
{
    ModelGateway gateway;
    gateway.id = QUuid::createUuid();
    gateway.title = title;
    gateway.port = port;
    gateway.outputType = outputType;
    gateway.modelId = modelId;
    gateway.isEnabled = isEnabled;
    m_state.m_modelGateways.append(std::move(gateway));
    m_state.listChangedAndSaved(AppState::ListKey::modelGateways);
}

void GatewayManager::updateModelGateway(const ModelGateway& gateway)
{
    // The whole stored record is replaced, its isEnabled included, so the caller must pass a
    // complete gateway and not just the changed fields.
    m_state.modifyById(m_state.m_modelGateways, AppState::ListKey::modelGateways, gateway.id,
                       [&](ModelGateway& stored) { stored = gateway; });
}

void GatewayManager::deleteModelGateway(const QUuid& id)
{
    m_state.m_modelGateways.removeIf([&](const ModelGateway& g) { return g.id == id; });
    m_state.listChangedAndSaved(AppState::ListKey::modelGateways);
}

// Checks the model, then the port, then the service, so with several problems the earliest in this
// order decides the error. Ports 0 and 65535 both pass.
VoidResult<ErrorInfo> GatewayManager::startModelGateway(const ModelGateway& gateway)
{
    const auto model = std::find_if(m_state.m_models.cbegin(), m_state.m_models.cend(),
                                    [&](const AIModel& m) { return m.id == gateway.modelId; });
    if (model == m_state.m_models.cend())
        return makeErr(gatewayModelMissingError());
    // The settings page takes any digits; no listener can exist outside this range.
    if (gateway.port < 0 || gateway.port > 65535)
        return makeErr(gatewayPortInvalidError());
    GatewayServiceInterface* service = ServiceRegistry::gateway;
    if (!service)
        return makeErr(gatewayServiceUnavailableError());
    // A separate copy, so the model handed over does not hang on an iterator into a list that may
    // change during the call.
    const AIModel copy = *model;
    return service->startServer(gateway, copy);
}

// Flips and saves the switch first, then acts on it: switching off stops the server at once,
// switching on starts it in a posted step. An unknown id changes nothing.
void GatewayManager::toggleModelGateway(const QUuid& id)
{
    const qsizetype row = indexOfGateway(m_state.m_modelGateways, id);
    if (row < 0)
        return;
    const bool previous = m_state.m_modelGateways[row].isEnabled;
    m_state.m_modelGateways[row].isEnabled = !previous;
    // Copied because the row may have moved or gone by the time the posted step runs.
    const ModelGateway toggled = m_state.m_modelGateways[row];
    m_state.listChangedAndSaved(AppState::ListKey::modelGateways);

    if (!toggled.isEnabled) {
        if (GatewayServiceInterface* service = ServiceRegistry::gateway)
            service->stopServer(id);
        return;
    }

    postToMain(&m_state, [this, toggled, previous] {
        // Found again by id: the list may have been reordered or changed meanwhile. A gateway
        // removed or switched off again before this ran must not get a server.
        qsizetype at = indexOfGateway(m_state.m_modelGateways, toggled.id);
        if (at < 0 || !m_state.m_modelGateways[at].isEnabled)
            return;
        const auto result = startModelGateway(toggled);
        if (result.isOk())
            return;
        logLine(kTag + QStringLiteral("Failed to start server: ") + gatewayErrorDescription(result.error()));
        // The earlier row is not reused, since the start attempt ran in between and may have led
        // to a changed list.
        at = indexOfGateway(m_state.m_modelGateways, toggled.id);
        if (at < 0)
            return;
        // Only the switch-on path gets here, so previous is false: a gateway with port 70000 goes
        // from off to on, fails to start and is saved as off again.
        m_state.m_modelGateways[at].isEnabled = previous;
        m_state.listChangedAndSaved(AppState::ListKey::modelGateways);
    });
}

} // namespace tegu
