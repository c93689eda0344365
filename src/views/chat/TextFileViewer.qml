import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat
import Tegu.Views.Common

// A session file shown as text, with its name and size; the folder button shows it in the file manager.
Popup {
    id: root
    required property ChatScreen screen
    readonly property var item: screen.selectedFileItem
    objectName: "textFileViewer"
    modal: true
    // the keyboard is the sheet's as it opens: Escape closes it before any click
    focus: true
    width: 600
    height: 500
    padding: 0
    anchors.centerIn: Overlay.overlay
    visible: item.path !== undefined
    onClosed: screen.closeFileViewer()

    contentItem: Column {
        Rectangle {
            width: parent.width
            height: 56
            color: palette.window
            Column {
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text { width: 480; text: root.item.name || ""; textFormat: Text.PlainText; font.pixelSize: 14; font.weight: Font.DemiBold; elide: Text.ElideRight; color: palette.text }
                Text { text: root.item.sizeText || ""; font.pixelSize: 11; color: palette.placeholderText }
            }
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                AbstractButton {
                    objectName: "revealButton"
                    width: 18; height: 18
                    enabled: root.item.path !== undefined
                    hoverEnabled: true
                    ToolTip.visible: hovered && enabled
                    ToolTip.text: "在文件管理器中显示"
                    contentItem: SymbolImage { name: "folder"; size: 16; color: "gray" }
                    onClicked: root.screen.revealSelectedFile()
                }
                AbstractButton {
                    objectName: "closeViewer"
                    width: 18; height: 18
                    contentItem: SymbolImage { name: "xmark.circle.fill"; size: 16; color: "gray" }
                    onClicked: root.close()
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
        ScrollView {
            width: parent.width
            height: root.height - 57
            MultiLineTextArea {
                objectName: "fileContent"
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                font.pixelSize: 13
                padding: 12
                text: root.item.content || ""
                background: null
            }
        }
    }
}
