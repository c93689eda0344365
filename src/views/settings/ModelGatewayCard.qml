import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// One model gateway: title with its running mark, details, local address with a copy button,
// and its switch, edit and delete (the last two only while it is off).
CardFrame {
    id: card
    required property var gateway
    required property color secondary
    signal togglePressed()
    signal editPressed()
    signal deletePressed()
    signal copyPressed()

    objectName: "gatewayCard"
    Item {
        width: parent.width
        height: Math.max(info.implicitHeight, controls.implicitHeight)
        Column {
            id: info
            width: parent.width - controls.width - 16
            spacing: 6
            Row {
                spacing: 8
                Text {
                    text: card.gateway.title
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: card.palette.text
                }
                Row {
                    objectName: "runningMark"
                    visible: card.gateway.isRunning
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Rectangle { width: 6; height: 6; radius: 3; color: "#34c759"; anchors.verticalCenter: parent.verticalCenter }
                    Text { text: "运行中"; font.pixelSize: 11; color: "#34c759" }
                }
            }
            Text {
                objectName: "gatewayDetails"
                width: parent.width
                text: card.gateway.details
                font.pixelSize: 12
                color: card.secondary
                elide: Text.ElideRight
            }
            Row {
                spacing: 6
                Text { text: "API 地址:"; font.pixelSize: 12; color: card.secondary; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "gatewayAddress"
                    text: card.gateway.apiAddress
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: "#007aff"
                    anchors.verticalCenter: parent.verticalCenter
                }
                CardIconButton {
                    objectName: "copyAddressButton"
                    symbol: "doc.on.doc"
                    tint: card.secondary
                    help: "复制 API 地址"
                    onClicked: card.copyPressed()
                }
            }
        }
        Row {
            id: controls
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            ToggleSwitch {
                id: toggle
                objectName: "gatewaySwitch"
                anchors.verticalCenter: parent.verticalCenter
                checked: card.gateway.isEnabled
                // The switch shows the stored wish: a flip asks, the stored state answers.
                onToggled: {
                    card.togglePressed()
                    checked = Qt.binding(() => card.gateway.isEnabled)
                }
            }
            CardIconButton {
                objectName: "editGatewayButton"
                anchors.verticalCenter: parent.verticalCenter
                enabled: !card.gateway.isEnabled
                symbol: "pencil"
                tint: card.secondary
                help: "编辑"
                onClicked: card.editPressed()
            }
            CardIconButton {
                objectName: "deleteGatewayButton"
                anchors.verticalCenter: parent.verticalCenter
                enabled: !card.gateway.isEnabled
                symbol: "trash"
                tint: "#ff3b30"
                help: "删除"
                onClicked: card.deletePressed()
            }
        }
    }
}
