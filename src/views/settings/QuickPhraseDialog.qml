import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// Adding or editing a quick phrase: its title and its text, kept in the editor, which saves.
ModalSheet {
    id: dialog
    required property QuickPhrasesEditor editor
    required property color secondary

    objectName: "quickPhraseDialog"
    width: 500
    padding: 24
    visible: editor.showingEditDialog
    onRejected: editor.cancel()

    contentItem: Column {
        spacing: 16
        Text {
            objectName: "quickPhraseDialogHeading"
            anchors.horizontalCenter: parent.horizontalCenter
            text: dialog.editor.dialogTitle
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: dialog.palette.text
        }
        FormField {
            label: "标题"
            InputField {
                objectName: "quickPhraseTitleField"
                width: parent.width
                text: dialog.editor.editTitle
                placeholderText: "输入短语标题"
                onTextEdited: dialog.editor.editTitle = text
            }
        }
        FormField {
            label: "内容"
            LineBreakTextArea {
                id: phraseValue
                objectName: "quickPhraseValueField"
                width: parent.width
                height: 120
                text: dialog.editor.editValue
                placeholderText: "请输入短语内容"
                font.pixelSize: 13
                padding: 8
                background: Rectangle {
                    radius: 8
                    color: dialog.palette.base
                    border.width: 1
                    border.color: phraseValue.frameColor
                }
                onTextChanged: if (text !== dialog.editor.editValue) dialog.editor.editValue = text
            }
        }
        Row {
            anchors.right: parent.right
            spacing: 12
            SecondaryButton {
                objectName: "cancelQuickPhraseButton"
                text: "取消"
                onClicked: dialog.reject()
            }
            PrimaryButton {
                objectName: "saveQuickPhraseButton"
                text: "保存"
                highlighted: true
                enabled: dialog.editor.canSave
                onClicked: dialog.editor.save()
            }
        }
    }
}
