import QtQuick
import Tegu.Views.Message
import QtQuick.Controls
import Tegu.Views.Common

// A sheet with a scrolling, selectable text and a "关闭" button (Return closes it too).
Popup {
    id: sheet
    property string text
    property bool monospaced: false
    property bool fixedSize: false
    property MessageColors colors
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // the keyboard is the sheet's as it opens: Escape closes it before any click
    focus: true
    padding: 0
    width: fixedSize ? 600 : Math.max(320, Math.min(600, body.implicitWidth + 24))
    height: fixedSize ? 500 : Math.min(500, body.implicitHeight + 24 + 50)
    background: Rectangle { color: sheet.colors.windowBackground; radius: 10; border.color: sheet.colors.alpha(sheet.colors.gray, 0.3) }
    contentItem: Column {
        ScrollView {
            width: sheet.width
            height: sheet.height - 50
            TextEdit {
                id: body
                width: sheet.width - 24
                x: 12
                y: 12
                // laid out only while shown: a closed sheet costs nothing as its text changes
                text: sheet.visible ? sheet.text : ""
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 12
                font.family: sheet.monospaced ? "monospace" : Qt.application.font.family
                color: sheet.colors.primary
            }
        }
        Rectangle { width: sheet.width; height: 1; color: sheet.colors.alpha(sheet.colors.gray, 0.3) }
        Item {
            width: sheet.width
            height: 49
            PrimaryButton {
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: "关闭"
                highlighted: true
                onClicked: sheet.close()
            }
        }
    }
    Shortcut { sequences: ["Return", "Enter"]; enabled: sheet.visible; onActivated: sheet.close() }
}
