import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// Adding or editing a model gateway. Every value lives in the form; the dialog only edits it.
ModalSheet {
    id: dialog
    required property GatewayForm form
    required property color secondary

    objectName: "gatewayEditDialog"
    width: 440
    padding: 24
    onRejected: form.cancel()

    Connections {
        target: dialog.form
        function onShowingChanged() { dialog.form.showing ? dialog.open() : dialog.close() }
    }

    contentItem: Column {
        spacing: 18
        Item {
            width: parent.width
            height: heading.implicitHeight
            Text {
                id: heading
                objectName: "gatewayDialogHeading"
                text: dialog.form.isEditing ? "编辑模型网关" : "新增模型网关"
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: dialog.palette.text
            }
            CardIconButton {
                objectName: "closeGatewayDialogButton"
                anchors.right: parent.right
                anchors.verticalCenter: heading.verticalCenter
                symbol: "xmark"
                tint: dialog.secondary
                onClicked: dialog.reject()
            }
        }
        FormField {
            label: "标题"
            InputField {
                objectName: "gatewayTitleField"
                width: parent.width
                text: dialog.form.title
                placeholderText: "请输入网关标题"
                onTextEdited: dialog.form.title = text
            }
        }
        FormField {
            label: "本地端口号"
            InputField {
                objectName: "gatewayPortField"
                width: parent.width
                text: dialog.form.port
                placeholderText: "8080"
                // the form keeps what the port rule allows, and the field shows that
                onTextEdited: dialog.form.port = text
            }
        }
        FormField {
            label: "输出类型"
            TabSelector {
                namePrefix: "outputType_"
                labels: ["OpenAI", "Anthropic"]
                currentIndex: dialog.form.outputType
                onActivated: (index) => dialog.form.outputType = index
            }
        }
        FormField {
            label: "使用模型"
            ChoiceBox {
                objectName: "gatewayModelMenu"
                width: parent.width
                model: dialog.form.modelEntries
                currentIndex: dialog.form.modelIndex
                displayText: currentIndex < 0 ? "" : currentText
                onActivated: (index) => dialog.form.modelIndex = index
            }
        }
        Item {
            width: parent.width
            height: saveButton.implicitHeight
            SecondaryButton {
                objectName: "cancelGatewayButton"
                anchors.left: parent.left
                width: Math.max(80, implicitWidth)
                text: "取消"
                onClicked: dialog.reject()
            }
            PrimaryButton {
                id: saveButton
                objectName: "saveGatewayButton"
                anchors.right: parent.right
                width: Math.max(80, implicitWidth)
                text: dialog.form.isEditing ? "保存" : "添加"
                highlighted: true
                enabled: dialog.form.isFormValid
                onClicked: dialog.form.save()
            }
        }
    }
    // Return saves when the form allows it.
    Shortcut {
        enabled: dialog.opened && dialog.form.isFormValid
        sequences: ["Return", "Enter"]
        onActivated: dialog.form.save()
    }
}
