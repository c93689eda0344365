import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat

// The narrow list of the session's files at the right of the chat; a click opens a file by kind.
Rectangle {
    id: root
    required property SessionFilesPanel panel
    objectName: "sessionFilesPanel"
    width: 180
    color: palette.window

    Column {
        anchors.fill: parent
        Item {
            id: header
            width: parent.width
            height: 30
            Text { x: 12; anchors.verticalCenter: parent.verticalCenter; text: "会话文件"; font.pixelSize: 11; font.weight: Font.DemiBold; color: palette.placeholderText }
            Text { objectName: "filesCount"; anchors.right: parent.right; anchors.rightMargin: 12; anchors.verticalCenter: parent.verticalCenter; text: root.panel.countText; font.pixelSize: 11; color: palette.placeholderText }
        }
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
        ListView {
            objectName: "filesList"
            width: parent.width
            height: parent.height - header.height - 1
            topMargin: 4
            spacing: 2
            clip: true
            model: root.panel.rows
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: Column {
                required property var modelData
                required property int index
                width: ListView.view.width
                AbstractButton {
                    objectName: "fileRow_" + index
                    width: parent.width
                    leftPadding: 12; rightPadding: 12; topPadding: 6; bottomPadding: 6
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: modelData.path
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    onClicked: root.panel.openFile(modelData.path)
                    contentItem: Row {
                        spacing: 6
                        SymbolImage { name: modelData.symbol; size: 11; color: "gray"; anchors.verticalCenter: parent.verticalCenter }
                        Text { width: 140; text: modelData.name; textFormat: Text.PlainText; font.pixelSize: 11; elide: Text.ElideMiddle; color: palette.text }
                    }
                }
                Rectangle { x: 24; width: parent.width - 24; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
            }
        }
    }
}
