import QtQuick
import Tegu.Views.Settings

// The website connections section: a card per connection, or the empty state, and the add
// dialog that the header's "新增网站连接" opens.
Column {
    id: root
    required property color secondary
    required property color cardFill
    property alias model: connectionsModel

    objectName: "connectionsSettingsPage"
    spacing: 16

    ConnectionsSettingsModel { id: connectionsModel }

    EmptyState {
        objectName: "connectionsEmptyState"
        visible: !connectionsModel.hasConnections
        width: root.width
        title: "暂无网站连接"
        detail: "点击上方按钮添加网站连接"
        tint: root.secondary
    }
    // a card per connection, made only while in view
    PageList {
        objectName: "connectionCardList"
        visible: count > 0
        width: root.width
        spacing: root.spacing
        model: connectionsModel.connections
        delegate: ConnectionCard {
            required property var modelData
            connection: modelData
            secondary: root.secondary
            fill: root.cardFill
            onConnectPressed: connectionsModel.connectWebsite(modelData.id)
            onDisconnectPressed: connectionsModel.disconnectWebsite(modelData.id)
            onDeletePressed: connectionsModel.deleteConnection(modelData.id)
        }
    }

    ConnectionAddDialog { connections: connectionsModel }
}
