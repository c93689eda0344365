import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// Adding or editing a local agent: its command, arguments and environment. The values are
// the page's; "添加" or "保存" is the sheet's default action.
ModalSheet {
    id: dialog
    required property ACPSettingsModel acp
    required property bool editing
    required property color secondary

    objectName: editing ? "acpEditDialog" : "acpAddDialog"
    width: 640
    padding: 20
    visible: editing ? acp.showingEditACP : acp.showingAddACP

    onRejected: if (editing) acp.showingEditACP = false; else acp.showingAddACP = false
    function save() { if (editing) acp.saveEdit(); else acp.addClient() }

    contentItem: Column {
        spacing: 12
        Item {
            width: parent.width
            height: heading.implicitHeight
            Text {
                id: heading
                text: dialog.editing ? "编辑 ACP" : "添加 ACP"
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: dialog.palette.text
            }
            CardIconButton {
                objectName: "closeACPDialogButton"
                anchors.right: parent.right
                anchors.verticalCenter: heading.verticalCenter
                symbol: "xmark"
                tint: dialog.secondary
                onClicked: dialog.reject()
            }
        }
        Column {
            width: parent.width
            spacing: 8
            Text { text: "Client"; font.pixelSize: 13; color: dialog.palette.text }
            InputField {
                objectName: "acpClientField"
                width: parent.width
                placeholderText: "例如: opencode"
                text: dialog.acp.clientName
                onTextEdited: dialog.acp.clientName = text
                onAccepted: dialog.save()
            }
        }
        Column {
            width: parent.width
            spacing: 8
            Text { text: "启动参数"; font.pixelSize: 13; color: dialog.palette.text }
            InputField {
                objectName: "acpArgsField"
                width: parent.width
                placeholderText: "例如: acp，有些可能需要 --acp"
                text: dialog.acp.clientArgs
                onTextEdited: dialog.acp.clientArgs = text
                onAccepted: dialog.save()
            }
        }
        Column {
            width: parent.width
            spacing: 8
            Item {
                width: parent.width
                height: envTitle.implicitHeight
                Text { id: envTitle; text: "环境变量 (key=value，每行一条)"; font.pixelSize: 13; color: dialog.palette.text }
                // the stored values show as *** until asked for; a *** left in place keeps its value
                SecondaryButton {
                    objectName: "revealACPEnvButton"
                    visible: dialog.editing && !dialog.acp.envRevealed && dialog.acp.clientEnvText.length > 0
                    anchors.right: parent.right
                    anchors.verticalCenter: envTitle.verticalCenter
                    text: "显示值"
                    onClicked: dialog.acp.revealEnv()
                }
            }
            CustomTextEditorElement {
                objectName: "acpEnvEditor"
                width: parent.width
                height: 140
                radius: 4
                pixelSize: 12
                monospaced: true
                placeholder: "请输入环境变量 (key=value，每行一条)"
                text: dialog.acp.clientEnvText
                onEdited: (t) => dialog.acp.clientEnvText = t
            }
        }
        Row {
            anchors.right: parent.right
            spacing: 12
            SecondaryButton {
                objectName: "cancelACPButton"
                text: "取消"
                onClicked: dialog.reject()
            }
            PrimaryButton {
                objectName: "saveACPButton"
                text: dialog.editing ? "保存" : "添加"
                highlighted: true
                onClicked: dialog.save()
            }
        }
    }
}
