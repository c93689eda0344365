import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// "确认清理": 取消 or the destructive 清理; shown while its flag is up.
Dialog {
    id: alert
    property string message
    property bool shown
    signal confirmed()
    signal cancelled()

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: 340
    title: "确认清理"
    closePolicy: Popup.CloseOnEscape
    onShownChanged: shown ? open() : close()
    onRejected: cancelled()
    contentItem: Text {
        objectName: alert.objectName + "_message"
        text: alert.message
        wrapMode: Text.Wrap
        font.pixelSize: 13
        color: alert.palette.text
    }
    // 取消 first, then the destructive 清理.
    footer: Item {
        implicitHeight: buttons.implicitHeight + 24
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            SecondaryButton {
                objectName: alert.objectName + "_cancel"
                text: "取消"
                onClicked: alert.reject()
            }
            SecondaryButton {
                objectName: alert.objectName + "_confirm"
                text: "清理"
                palette.buttonText: "#ff3b30"
                onClicked: alert.confirmed()
            }
        }
    }
}
