import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// Writing a new memory and choosing its scope: global, or a memory of the chosen library.
// Every value is the page's; the buttons are the page's save and cancel.
ModalSheet {
    id: dialog
    required property MemorySettingsModel page
    required property color secondary

    objectName: "addMemoryDialog"
    width: 500
    padding: 24
    visible: page.showingAddMemory
    onRejected: page.cancelAddMemory()

    component ScopeRow: AbstractButton {
        id: scope
        property bool selected
        property string symbol
        FocusRing {}
        contentItem: Row {
            spacing: 8
            SettingsSymbol {
                name: scope.selected ? "checkmark.circle.fill" : "circle"
                color: scope.selected ? scope.palette.highlight : dialog.secondary
                size: 14
                anchors.verticalCenter: parent.verticalCenter
            }
            SettingsSymbol { name: scope.symbol; color: scope.palette.text; size: 14; anchors.verticalCenter: parent.verticalCenter }
            Text { text: scope.text; font.pixelSize: 13; color: scope.palette.text }
        }
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }

    contentItem: Column {
        spacing: 20
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "添加记忆"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: dialog.palette.text
        }
        CustomTextEditorElement {
            objectName: "newMemoryEditor"
            width: parent.width
            height: 100
            placeholder: "请输入记忆内容"
            text: dialog.page.newMemoryContent
            onEdited: (t) => dialog.page.newMemoryContent = t
        }
        Column {
            width: parent.width
            spacing: 12
            ScopeRow {
                objectName: "globalScopeButton"
                selected: dialog.page.newMemoryIsGlobal
                symbol: "globe"
                text: "全局记忆（每次聊天都使用）"
                onClicked: dialog.page.newMemoryIsGlobal = true
            }
            ScopeRow {
                objectName: "libraryScopeButton"
                selected: !dialog.page.newMemoryIsGlobal
                symbol: "books.vertical"
                text: "记忆库记忆"
                onClicked: dialog.page.newMemoryIsGlobal = false
            }
        }
        Row {
            visible: !dialog.page.newMemoryIsGlobal
            spacing: 8
            Text { text: "选择记忆库"; font.pixelSize: 13; color: dialog.palette.text; anchors.verticalCenter: parent.verticalCenter }
            ChoiceBox {
                objectName: "libraryPicker"
                width: 240
                model: dialog.page.libraryOptions
                currentIndex: dialog.page.selectedLibraryIndex
                onActivated: (index) => dialog.page.selectedLibraryIndex = index
            }
        }
        Text {
            objectName: "addMemoryError"
            visible: text.length > 0
            width: parent.width
            text: dialog.page.addMemoryError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#ff3b30"
            font.pixelSize: 12
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            SecondaryButton {
                objectName: "cancelAddMemoryButton"
                text: "取消"
                onClicked: dialog.reject()
            }
            PrimaryButton {
                objectName: "saveNewMemoryButton"
                text: "添加"
                highlighted: true
                enabled: dialog.page.canAddMemory
                onClicked: dialog.page.saveMemory()
            }
        }
    }
}
