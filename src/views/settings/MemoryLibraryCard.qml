import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings

// One memory library: name, the default switch and delete, the count of its memories and a
// row per memory. The memory under edit is the page's, shared by every card.
Rectangle {
    id: card
    required property var library
    required property MemorySettingsModel page
    required property color secondary
    required property color fill

    objectName: "memoryLibraryCard"
    implicitHeight: column.implicitHeight + 24
    radius: 8
    color: fill
    border.width: 1
    border.color: Qt.rgba(0.5, 0.5, 0.5, 0.2)

    Column {
        id: column
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 12
        Item {
            width: parent.width
            height: Math.max(name.implicitHeight, controls.implicitHeight)
            Text {
                id: name
                anchors.verticalCenter: parent.verticalCenter
                text: card.library.name
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: card.palette.text
            }
            Row {
                id: controls
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Text { text: "默认启用"; font.pixelSize: 12; color: card.palette.text; anchors.verticalCenter: parent.verticalCenter }
                SettingsSwitch {
                    objectName: "libraryDefaultSwitch"
                    anchors.verticalCenter: parent.verticalCenter
                    stored: card.library.isDefaultEnabled
                    onFlipped: (on) => card.page.setLibraryDefaultEnabled(card.library.id, on)
                }
                CardIconButton {
                    objectName: "deleteLibraryButton"
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "trash"
                    tint: "#ff3b30"
                    help: "删除记忆库"
                    onClicked: card.page.deleteLibrary(card.library.id)
                }
            }
        }
        Text {
            objectName: "libraryCount"
            text: card.library.countText
            font.pixelSize: 13
            color: card.secondary
        }
        // a row per memory, made only while in view
        PageList {
            objectName: "libraryMemoryList"
            visible: count > 0
            width: parent.width
            spacing: 8
            model: card.library.memories
            delegate: MemoryItem {
                required property var modelData
                memory: modelData
                isEditing: card.page.editingId === modelData.id
                editText: isEditing ? card.page.editText : ""
                editError: isEditing ? card.page.editError : ""
                secondary: card.secondary
                fill: Qt.rgba(0.5, 0.5, 0.5, 0.08)
                onEditPressed: card.page.toggleEdit(modelData.id)
                onContentEdited: (text) => card.page.updateEditText(text)
                onCancelPressed: card.page.cancelEdit()
                onDeletePressed: card.page.deleteMemory(modelData.id)
            }
        }
    }
}
