import QtQuick
import QtQuick.Controls
import Tegu.Views.Common
import Tegu.Views.Settings

// One website connection: its address, whether it is connected and since when, and connect
// (or reconnect and disconnect) and delete.
Rectangle {
    id: card
    required property var connection
    required property color secondary
    required property color fill
    signal connectPressed()
    signal disconnectPressed()
    signal deletePressed()

    objectName: "connectionCard"
    implicitHeight: Math.max(details.implicitHeight, buttons.implicitHeight) + 32
    radius: 12
    color: fill
    border.width: 1
    border.color: Qt.rgba(0.5, 0.5, 0.5, 0.2)

    component TextButton: AbstractButton {
        id: textButton
        hoverEnabled: true
        ToolTip.visible: hovered
        ToolTip.text: text
        FocusRing {}
        contentItem: Text { text: textButton.text; font.pixelSize: 13; color: textButton.palette.highlight }
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }

    Column {
        id: details
        x: 16
        y: 16
        width: parent.width - buttons.width - 48
        spacing: 8
        Text {
            objectName: "connectionDomain"
            width: parent.width
            text: card.connection.domain
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: card.palette.text
        }
        Row {
            spacing: 8
            Row {
                spacing: 4
                SettingsSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: card.connection.isConnected ? "checkmark.circle.fill" : "circle"
                    color: card.connection.isConnected ? "#34c759" : "gray"
                    size: 12
                }
                Text {
                    objectName: "connectionStatus"
                    text: card.connection.isConnected ? "已连接" : "未连接"
                    font.pixelSize: 13
                    color: card.secondary
                }
            }
            Text { visible: card.connection.showsTime; text: "•"; font.pixelSize: 13; color: card.secondary }
            Text {
                objectName: "connectionTime"
                visible: card.connection.showsTime
                text: card.connection.timeText
                font.pixelSize: 13
                color: card.secondary
            }
        }
    }
    Row {
        id: buttons
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        TextButton {
            objectName: "connectButton"
            anchors.verticalCenter: parent.verticalCenter
            text: card.connection.isConnected ? "重新连接" : "进行连接"
            onClicked: card.connectPressed()
        }
        TextButton {
            objectName: "disconnectButton"
            anchors.verticalCenter: parent.verticalCenter
            visible: card.connection.isConnected
            text: "取消连接"
            onClicked: card.disconnectPressed()
        }
        CardIconButton {
            objectName: "deleteConnectionButton"
            anchors.verticalCenter: parent.verticalCenter
            symbol: "trash"
            tint: "#ff3b30"
            help: "删除"
            onClicked: card.deletePressed()
        }
    }
}
