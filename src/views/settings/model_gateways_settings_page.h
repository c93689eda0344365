#pragma once
// The model gateways page: a card per stored gateway (title, running mark, port, style,
// model, local address) with its switch, edit, delete and copy, and the dialog's form.

#include "views/settings/gateway_form.h"
#include "views/settings/row_list_model.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class AppState;
class GatewayService;

class ModelGatewaysSettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ModelGatewaysSettingsModel)
    QML_UNCREATABLE("made by the settings view model")
    Q_PROPERTY(tegu::RowListModel* gateways READ gateways CONSTANT)
    Q_PROPERTY(bool hasGateways READ hasGateways NOTIFY gatewaysChanged)
    Q_PROPERTY(GatewayForm* form READ form CONSTANT)

public:
    // service: whose listeners the running marks show; the application's when none is given.
    ModelGatewaysSettingsPage(AppState& state, GatewayService* service = nullptr, QObject* parent = nullptr);

    // "http://127.0.0.1:<port>/v1/messages" for the Anthropic style, ".../v1/chat/completions" otherwise.
    static QString apiAddress(const ModelGateway& gateway);

    // id, title, isEnabled, isRunning, details ("端口: 8080 • 类型: OpenAI • 模型: …"), apiAddress.
    RowListModel* gateways() { return &m_gateways; }
    bool hasGateways() const;
    GatewayForm* form() { return &m_form; }

    Q_INVOKABLE void toggleGateway(const QString& id);
    Q_INVOKABLE void editGateway(const QString& id);
    // Removes every gateway with this id and saves; its server is not asked to stop (the card
    // allows it only while the gateway is off).
    Q_INVOKABLE void deleteGateway(const QString& id);
    // The address on the clipboard, as plain text.
    Q_INVOKABLE void copyAddress(const QString& id);

signals:
    void gatewaysChanged();

private:
    const ModelGateway* find(const QString& id) const;
    void refresh();
    QVariantMap card(const ModelGateway& gateway) const;

    AppState& m_state;
    GatewayService& m_service;
    GatewayForm m_form;
    RowListModel m_gateways;
};

} // namespace tegu
