/*
 * Presents the stored gateways as rows and passes the user's actions on by id. A row combines
 * three sources: the gateway from AppState, the name of its model, and whether GatewayService is
 * running it. Nothing is cached, so a change in any of the three sends gatewaysChanged and the
 * list is built again. Adding and editing go through the page's own GatewayForm.
 */
#include "views/settings/gateways_page.h"

#include "gateway/gateway_service.h"
#include "state/app_state.h"
#include "state/helpers.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QVariantMap>

namespace tegu {

// A null service means the shared one, so m_service is a valid reference from construction on.
GatewaysPage::GatewaysPage(AppState& state, GatewayService* service, QObject* parent)
    : QObject(parent), m_state(state), m_service(service ? *service : GatewayService::shared()), m_form(state)
{
    connect(&m_state, &AppState::modelGatewaysChanged, this, &GatewaysPage::gatewaysChanged);
    connect(&m_state, &AppState::modelsChanged, this, &GatewaysPage::gatewaysChanged);
    connect(&m_service, &GatewayService::runningChanged, this, &GatewaysPage::gatewaysChanged);
}

QString GatewaysPage::apiAddress(const ModelGateway& gateway)
{
    // The path follows the output type: port 8080 gives ":8080/v1/messages" for anthropic and
    // ":8080/v1/chat/completions" for the others. The host is the loopback address, for clients on
    // this machine.
    return QStringLiteral("http://127.0.0.1:") + QString::number(gateway.port)
           + (gateway.outputType == ModelGateway::OutputType::anthropic ? QStringLiteral("/v1/messages")
                                                                        : QStringLiteral("/v1/chat/completions"));
}

QVariantList GatewaysPage::gateways() const
{
    QVariantList out;
    for (const ModelGateway& gateway : m_state.modelGateways()) {
        // This name stays when the gateway's model is no longer in the list, so the row still
        // appears.
        QString modelName = QStringLiteral("未知模型");
        for (const AIModel& model : m_state.models()) {
            if (model.id == gateway.modelId) {
                modelName = model.name;
                break;
            }
        }
        // The port is formatted for reading here; apiAddress writes it as plain digits because it
        // is part of a URL.
        const QString details = QStringLiteral("端口: ") + formatNumber(gateway.port) + QStringLiteral(" • 类型: ")
                                + ModelGateway::rawValue(gateway.outputType) + QStringLiteral(" • 模型: ") + modelName;
        out.append(QVariantMap{
            {QStringLiteral("id"), gateway.id.toString(QUuid::WithoutBraces)},
            {QStringLiteral("title"), gateway.title},
            {QStringLiteral("isEnabled"), gateway.isEnabled},
            {QStringLiteral("isRunning"), m_service.isRunning(gateway.id)},
            {QStringLiteral("details"), details},
            {QStringLiteral("apiAddress"), apiAddress(gateway)},
        });
    }
    return out;
}

bool GatewaysPage::hasGateways() const { return !m_state.modelGateways().isEmpty(); }

// Returns a pointer to an element of the state's list, or null for an unknown id. Callers use it
// at once and don't keep it, as a change to the list could invalidate it.
const ModelGateway* GatewaysPage::find(const QString& id) const
{
    const QUuid uuid = QUuid::fromString(id);
    for (const ModelGateway& gateway : m_state.modelGateways())
        if (gateway.id == uuid)
            return &gateway;
    return nullptr;
}

void GatewaysPage::toggleGateway(const QString& id) { m_state.toggleModelGateway(QUuid::fromString(id)); }

void GatewaysPage::editGateway(const QString& id)
{
    if (const ModelGateway* gateway = find(id))
        m_form.editModelGateway(*gateway);
}

void GatewaysPage::deleteGateway(const QString& id) { m_state.deleteModelGateway(QUuid::fromString(id)); }

void GatewaysPage::copyAddress(const QString& id)
{
    // An id that matches no gateway leaves the clipboard as it was.
    if (const ModelGateway* gateway = find(id))
        QGuiApplication::clipboard()->setText(apiAddress(*gateway));
}

} // namespace tegu
