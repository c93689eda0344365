#pragma once
// Local model gateways: their records, starting a server and the on/off switch.
// AppState forwards these operations here; the lists stay AppState's, changed through it.

#include "state/app_state.h"

namespace tegu {

class GatewayManager {
public:
    explicit GatewayManager(AppState& state)
        : m_state(state)
    {
    }

    static ErrorInfo gatewayModelMissingError();
    static ErrorInfo gatewayPortInvalidError();
    static ErrorInfo gatewayServiceUnavailableError();
    static QString gatewayErrorDescription(const ErrorInfo& error);
    void addModelGateway(const QString& title, qint64 port, ModelGateway::OutputType outputType, const QUuid& modelId,
                         bool isEnabled);
    void updateModelGateway(const ModelGateway& gateway);
    void deleteModelGateway(const QUuid& id);
    VoidResult<ErrorInfo> startModelGateway(const ModelGateway& gateway);
    void toggleModelGateway(const QUuid& id);

private:
    AppState& m_state;
};

} // namespace tegu
