/*
 * Turns the stored gateways into cards for the page and passes the user's actions back to the
 * state. Data goes one way: a change to the gateways, the models or the running servers leads to
 * refresh(), which builds the cards anew from the current state. Actions come back with a card's
 * id as text, which is parsed to a QUuid before use.
 */
#include "views/settings/model_gateways_settings_page.h"

#include "gateway/gateway_service.h"
#include "state/app_state.h"
#include "state/helpers.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QVariantMap>

namespace tegu {

ModelGatewaysSettingsPage::ModelGatewaysSettingsPage(AppState& state, GatewayService* service, QObject* parent)
    : QObject(parent), m_state(state), m_service(service ? *service : GatewayService::shared()), m_form(state)
{
    connect(&m_state, &AppState::modelGatewaysChanged, this, &ModelGatewaysSettingsPage::refresh);
    // A card holds a copy of its model's name, so a renamed or deleted model shows only after a
    // rebuild.
    connect(&m_state, &AppState::modelsChanged, this, &ModelGatewaysSettingsPage::refresh);
    connect(&m_service, &GatewayService::runningChanged, this, &ModelGatewaysSettingsPage::refresh);
    // The signals tell only of later changes, so the first cards are built here.
    refresh();
}

void ModelGatewaysSettingsPage::refresh()
{
    m_gateways.setRecords(m_state.modelGateways(), [this](const ModelGateway& g) { return card(g); });
    emit gatewaysChanged();
}

QString ModelGatewaysSettingsPage::apiAddress(const ModelGateway& gateway)
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(gateway.port)
           + (gateway.outputType == ModelGateway::OutputType::anthropic ? QStringLiteral("/v1/messages")
                                                                        : QStringLiteral("/v1/chat/completions"));
}

QVariantMap ModelGatewaysSettingsPage::card(const ModelGateway& gateway) const
{
    // Stays when no model has the gateway's modelId.
    QString modelName = QStringLiteral("未知模型");
    for (const AIModel& model : m_state.models()) {
        if (model.id == gateway.modelId) {
            modelName = model.name;
            break;
        }
    }
    const QString details = QStringLiteral("端口: ") + formatNumber(gateway.port) + QStringLiteral(" • 类型: ")
                            + ModelGateway::rawValue(gateway.outputType) + QStringLiteral(" • 模型: ") + modelName;
    return QVariantMap{
        {QStringLiteral("id"), gateway.id.toString(QUuid::WithoutBraces)},
        {QStringLiteral("title"), gateway.title},
        {QStringLiteral("isEnabled"), gateway.isEnabled},
        {QStringLiteral("isRunning"), m_service.isRunning(gateway.id)},
        {QStringLiteral("details"), details},
        {QStringLiteral("apiAddress"), apiAddress(gateway)},
    };
}

bool ModelGatewaysSettingsPage::hasGateways() const { return !m_state.modelGateways().isEmpty(); }

const ModelGateway* ModelGatewaysSettingsPage::find(const QString& id) const
{
    // Braces are optional here, so the ids written by card() parse back. Malformed text gives a
    // null QUuid, which normally matches no gateway.
    const QUuid uuid = QUuid::fromString(id);
    for (const ModelGateway& gateway : m_state.modelGateways())
        if (gateway.id == uuid)
            return &gateway;
    // editGateway() and copyAddress() then do nothing.
    return nullptr;
}

// The card is not touched here; it follows once the state signals a change.
void ModelGatewaysSettingsPage::toggleGateway(const QString& id) { m_state.toggleModelGateway(QUuid::fromString(id)); }

void ModelGatewaysSettingsPage::editGateway(const QString& id)
{
    if (const ModelGateway* gateway = find(id))
        m_form.editModelGateway(*gateway);
}

void ModelGatewaysSettingsPage::deleteGateway(const QString& id) { m_state.deleteModelGateway(QUuid::fromString(id)); }

void ModelGatewaysSettingsPage::copyAddress(const QString& id)
{
    if (const ModelGateway* gateway = find(id))
        QGuiApplication::clipboard()->setText(apiAddress(*gateway));
}

} // namespace tegu
