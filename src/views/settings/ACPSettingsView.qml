import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings

// The ACP section: the local agents, each with its connection test, edit and delete, and
// the add and edit sheets.
Column {
    id: root
    required property color secondary
    required property color plate
    property alias model: acpModel

    objectName: "acpSettingsPage"
    spacing: 12

    ACPSettingsModel { id: acpModel }

    Item {
        width: root.width
        height: Math.max(intro.implicitHeight, addButton.implicitHeight)
        Column {
            id: intro
            width: parent.width - addButton.width - 16
            spacing: 8
            Text { text: "Agent Client Protocol"; font.pixelSize: 16; font.weight: Font.Medium; color: root.palette.text }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: "通过 ACP 可以将本地 Agent 以 stdio 的方式连接到 Tegu。添加后会在新建聊天的模型列表中显示为 acp-<client> 模型。"
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: root.secondary
            }
        }
        PlainHeaderButton {
            id: addButton
            objectName: "addACPButton"
            anchors.right: parent.right
            symbol: "plus"
            text: "添加 ACP"
            plate: root.plate
            foreground: root.secondary
            onClicked: acpModel.showingAddACP = true
        }
    }
    Rectangle { width: root.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

    // a row per agent, made only while in view
    PageList {
        objectName: "acpClientList"
        width: root.width
        spacing: 8
        model: acpModel.clients
        delegate: Column {
            id: client
            required property var modelData
            objectName: "acpClientRow"
            Item {
                width: parent.width
                height: Math.max(info.implicitHeight, actions.implicitHeight) + 12
                Column {
                    id: info
                    y: 6
                    width: parent.width - actions.width - 16
                    Text {
                        objectName: "acpClientName"
                        text: client.modelData.clientName
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: root.palette.text
                    }
                    Text {
                        text: client.modelData.args
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: root.secondary
                    }
                    Row {
                        objectName: "acpTestResult"
                        visible: client.modelData.hasResult
                        spacing: 6
                        Text { objectName: "acpAgentText"; text: client.modelData.version; textFormat: Text.PlainText; font.pixelSize: 11; color: "#34c759" }
                        Text { text: client.modelData.durationText; font.pixelSize: 11; color: "#007aff" }
                    }
                }
                Row {
                    id: actions
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    CardIconButton {
                        objectName: "testACPButton"
                        width: 18
                        height: 18
                        enabled: !acpModel.anyTesting
                        readonly property string status: client.modelData.status
                        symbol: status === "success" ? "checkmark.circle" : status === "failed" ? "xmark.circle"
                                                                                                : "bolt.circle"
                        tint: status === "success" ? "#34c759" : status === "failed" ? "#ff3b30" : root.secondary
                        help: "测试连接"
                        symbolShown: status !== "testing"
                        onClicked: acpModel.testConnection(client.modelData.id)
                        BusyIndicator {
                            objectName: "acpTesting"
                            anchors.centerIn: parent
                            width: 16
                            height: 16
                            visible: parent.status === "testing"
                            running: visible
                        }
                    }
                    CardIconButton {
                        objectName: "editACPButton"
                        symbol: "pencil"
                        tint: root.secondary
                        help: "编辑"
                        onClicked: acpModel.startEditing(client.modelData.id)
                    }
                    CardIconButton {
                        objectName: "deleteACPButton"
                        symbol: "trash"
                        tint: "#ff3b30"
                        help: "删除"
                        onClicked: acpModel.deleteClient(client.modelData.id)
                    }
                }
            }
            Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
        }
    }

    ACPEditDialog { acp: acpModel; editing: false; secondary: root.secondary }
    ACPEditDialog { acp: acpModel; editing: true; secondary: root.secondary }
}
