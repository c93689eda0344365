import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings

// The MCP services section: a card per service, or the empty state; the add dialog.
Column {
    id: page
    required property MCPSettingsModel mcp
    required property color secondary
    required property color cardFill
    required property color accent

    objectName: "mcpPage"
    spacing: 20

    // a card per service, made only while in view
    PageList {
        objectName: "mcpServiceList"
        visible: count > 0
        width: page.width
        spacing: page.spacing
        model: page.mcp.services
        delegate: MCPServiceCard {
            required property var modelData
            service: modelData
            secondary: page.secondary
            accent: page.accent
            fill: page.cardFill
            onConnectPressed: page.mcp.connectService(modelData.id)
            onDisconnectPressed: page.mcp.disconnectService(modelData.id)
            onDeletePressed: page.mcp.deleteService(modelData.id)
        }
    }
    Column {
        objectName: "mcpEmptyState"
        visible: !page.mcp.hasServices
        width: page.width
        topPadding: 24
        bottomPadding: 24
        spacing: 12
        SettingsSymbol { anchors.horizontalCenter: parent.horizontalCenter; name: "network"; color: "gray"; size: 48 }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "暂无 MCP 服务"
            font.pixelSize: 16
            font.weight: Font.Medium
            color: page.secondary
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "添加 MCP 服务后，可以在聊天中使用第三方工具"
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 13
            color: page.secondary
        }
    }
}
