import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings

// The memory section: without an embedding model only a warning; otherwise the global
// memories and the libraries with their memories, the add dialogs, and the progress of the
// vectors being made.
Column {
    id: root
    required property color secondary
    required property color cardFill
    required property color plate
    property alias model: memoryModel

    objectName: "memorySettingsPage"
    spacing: 24

    MemorySettingsModel { id: memoryModel }

    component SectionHeader: Item {
        property string title
        default property alias buttons: buttonRow.data
        width: root.width
        height: Math.max(heading.implicitHeight, buttonRow.implicitHeight)
        Text {
            id: heading
            anchors.verticalCenter: parent.verticalCenter
            text: parent.title
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: root.palette.text
        }
        Row { id: buttonRow; anchors.right: parent.right; spacing: 8 }
    }
    component EmptyNote: Text {
        width: root.width
        topPadding: 40
        bottomPadding: 40
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: 14
        color: root.secondary
    }

    // without an embedding model: the warning alone
    Column {
        objectName: "embeddingModelWarning"
        visible: !memoryModel.hasEmbeddingModel
        width: root.width
        topPadding: 40
        bottomPadding: 40
        spacing: 16
        SettingsSymbol { anchors.horizontalCenter: parent.horizontalCenter; name: "exclamationmark.triangle"; color: "#ff9500"; size: 48 }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "需要配置嵌入模型"
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: root.palette.text
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "请先在模型设置中添加嵌入模型，然后才能使用记忆库功能"
            font.pixelSize: 14
            color: root.secondary
        }
    }

    Column {
        objectName: "memoryLists"
        visible: memoryModel.hasEmbeddingModel
        width: root.width
        spacing: 0

        // the vectors being made, while a run of additions or edits is answered
        Column {
            objectName: "embeddingProgress"
            visible: memoryModel.isEmbedding
            width: parent.width
            spacing: 6
            bottomPadding: 16
            Row {
                spacing: 8
                BusyIndicator { width: 16; height: 16; running: parent.visible }
                Text { objectName: "embeddingProgressText"; text: memoryModel.progressText; font.pixelSize: 12; color: root.secondary }
            }
            ProgressBar {
                width: parent.width
                from: 0
                to: Math.max(1, memoryModel.embeddingsTotal)
                value: memoryModel.embeddingsDone
            }
        }

        Column {
            width: parent.width
            spacing: 16
            SectionHeader {
                title: "全局记忆列表"
                PlainHeaderButton {
                    objectName: "addGlobalMemoryButton"
                    symbol: "plus"
                    text: "添加"
                    plate: root.plate
                    foreground: root.secondary
                    onClicked: memoryModel.openAddMemory(true)
                }
            }
            EmptyNote {
                objectName: "noGlobalMemories"
                visible: memoryModel.globalMemories.count === 0
                text: "暂无全局记忆"
            }
            // a row per memory, made only while in view
            PageList {
                objectName: "globalMemoryList"
                visible: count > 0
                width: root.width
                spacing: parent.spacing
                model: memoryModel.globalMemories
                delegate: MemoryItem {
                    required property var modelData
                    memory: modelData
                    isEditing: memoryModel.editingId === modelData.id
                    editText: isEditing ? memoryModel.editText : ""
                    editError: isEditing ? memoryModel.editError : ""
                    secondary: root.secondary
                    fill: root.cardFill
                    onEditPressed: memoryModel.toggleEdit(modelData.id)
                    onContentEdited: (text) => memoryModel.updateEditText(text)
                    onCancelPressed: memoryModel.cancelEdit()
                    onDeletePressed: memoryModel.deleteMemory(modelData.id)
                }
            }
        }
        Item {
            width: parent.width
            height: 33
            Rectangle { anchors.verticalCenter: parent.verticalCenter; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
        }
        Column {
            width: parent.width
            spacing: 16
            SectionHeader {
                title: "记忆库列表"
                PlainHeaderButton {
                    objectName: "addLibraryMemoryButton"
                    symbol: "plus"
                    text: "添加记忆"
                    plate: root.plate
                    foreground: root.secondary
                    onClicked: memoryModel.openAddMemory(false)
                }
                PlainHeaderButton {
                    objectName: "addLibraryButton"
                    symbol: "books.vertical"
                    text: "新建记忆库"
                    plate: root.plate
                    foreground: root.secondary
                    onClicked: memoryModel.openAddLibrary()
                }
            }
            EmptyNote {
                objectName: "noLibraries"
                visible: memoryModel.libraries.count === 0
                text: "暂无记忆库"
            }
            // a card per library, made only while in view
            PageList {
                objectName: "libraryList"
                visible: count > 0
                width: root.width
                spacing: parent.spacing
                model: memoryModel.libraries
                delegate: MemoryLibraryCard {
                    required property var modelData
                    library: modelData
                    page: memoryModel
                    secondary: root.secondary
                    fill: root.cardFill
                }
            }
        }
    }

    AddMemoryDialog { page: memoryModel; secondary: root.secondary }
    AddLibraryDialog { page: memoryModel }
}
