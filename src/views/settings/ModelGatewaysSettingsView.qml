import QtQuick
import Tegu.Views.Settings

// The model gateways section: a card per gateway, or the empty state.
Column {
    id: page
    required property ModelGatewaysSettingsModel gatewaysPage
    required property color secondary
    required property color cardFill

    objectName: "gatewaysPage"
    spacing: 12

    // a card per gateway, made only while in view
    PageList {
        objectName: "gatewayCardList"
        visible: count > 0
        width: page.width
        spacing: page.spacing
        model: page.gatewaysPage.gateways
        delegate: ModelGatewayCard {
            required property var modelData
            gateway: modelData
            secondary: page.secondary
            fill: page.cardFill
            onTogglePressed: page.gatewaysPage.toggleGateway(modelData.id)
            onEditPressed: page.gatewaysPage.editGateway(modelData.id)
            onDeletePressed: page.gatewaysPage.deleteGateway(modelData.id)
            onCopyPressed: page.gatewaysPage.copyAddress(modelData.id)
        }
    }
    EmptyState {
        objectName: "gatewaysEmptyState"
        visible: !page.gatewaysPage.hasGateways
        width: parent.width
        title: "还没有添加模型网关"
        detail: "模型网关可以将已添加的模型作为其他类型的 API 暴露到本地端口"
        tint: page.secondary
    }
}
