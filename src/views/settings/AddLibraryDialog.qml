import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// Naming a new memory library; the name is the page's, and so are create and cancel.
ModalSheet {
    id: dialog
    required property MemorySettingsModel page

    objectName: "addLibraryDialog"
    width: 400
    padding: 24
    visible: page.showingAddLibrary
    onRejected: page.cancelAddLibrary()

    defaultButton: createButton
    contentItem: Column {
        spacing: 20
        Keys.onReturnPressed: dialog.pressDefault()
        Keys.onEnterPressed: dialog.pressDefault()
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "新建记忆库"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: dialog.palette.text
        }
        InputField {
            objectName: "libraryNameField"
            width: parent.width
            placeholderText: "输入记忆库名称"
            text: dialog.page.newLibraryName
            onTextEdited: dialog.page.newLibraryName = text
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            SecondaryButton {
                objectName: "cancelAddLibraryButton"
                text: "取消"
                onClicked: dialog.reject()
            }
            PrimaryButton {
                id: createButton
                objectName: "createLibraryButton"
                text: "创建"
                highlighted: true
                enabled: dialog.page.canCreateLibrary
                onClicked: dialog.page.saveLibrary()
            }
        }
    }
}
