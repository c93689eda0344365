import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// Adding or editing a custom speech service. Every value lives in the form; the dialog only
// edits it, and save and cancel are the form's.
ModalSheet {
    id: dialog
    required property CustomTTSForm form
    required property color secondary

    objectName: "customTTSEditDialog"
    width: 600
    height: 500
    padding: 24
    onRejected: form.cancel()

    Connections {
        target: dialog.form
        function onShowingChanged() { dialog.form.showing ? dialog.open() : dialog.close() }
    }

    component Entry: Column {
        property string label
        default property alias control: holder.data
        width: parent ? parent.width : 0
        spacing: 6
        Text { text: label; font.pixelSize: 12; color: dialog.secondary }
        Column { id: holder; width: parent.width }
    }

    contentItem: Column {
        spacing: 20
        Item {
            width: parent.width
            height: heading.implicitHeight
            Text {
                id: heading
                objectName: "customTTSDialogHeading"
                text: dialog.form.title
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: dialog.palette.text
            }
            CardIconButton {
                objectName: "closeCustomTTSDialogButton"
                anchors.right: parent.right
                anchors.verticalCenter: heading.verticalCenter
                symbol: "xmark"
                tint: dialog.secondary
                onClicked: dialog.reject()
            }
        }
        ScrollView {
            width: parent.width
            height: Math.min(350, fields.implicitHeight)
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            Column {
                id: fields
                width: parent.width - 16
                spacing: 12
                Entry {
                    label: "TTS 名称"
                    InputField {
                        objectName: "customTTSNameField"
                        width: parent.width
                        text: dialog.form.name
                        placeholderText: "请输入TTS服务名称"
                        onTextEdited: dialog.form.name = text
                    }
                }
                Entry {
                    label: "中文音色"
                    InputField {
                        objectName: "customTTSCNVoicesField"
                        width: parent.width
                        text: dialog.form.cnVoices
                        placeholderText: "多个音色用英文逗号分隔"
                        ToolTip.text: "支持多个音色，使用英文逗号分隔（如：zh-CN-XiaoxiaoNeural,zh-CN-YunxiNeural）"
                        ToolTip.visible: hovered
                        onTextEdited: dialog.form.cnVoices = text
                    }
                }
                Entry {
                    label: "英文音色"
                    InputField {
                        objectName: "customTTSEnVoicesField"
                        width: parent.width
                        text: dialog.form.enVoices
                        placeholderText: "多个音色用英文逗号分隔"
                        ToolTip.text: "支持多个音色，使用英文逗号分隔（如：en-US-JennyNeural,en-US-GuyNeural）"
                        ToolTip.visible: hovered
                        onTextEdited: dialog.form.enVoices = text
                    }
                }
                Entry {
                    label: "API 地址"
                    InputField {
                        objectName: "customTTSApiUrlField"
                        width: parent.width
                        text: dialog.form.apiUrl
                        placeholderText: "https://tts.example.com/tts"
                        onTextEdited: dialog.form.apiUrl = text
                    }
                }
                Entry {
                    label: "API Token"
                    InputField {
                        objectName: "customTTSApiTokenField"
                        width: parent.width
                        text: dialog.form.apiToken
                        echoMode: TextInput.Password
                        placeholderText: "Bearer Token"
                        onTextEdited: dialog.form.apiToken = text
                    }
                }
                Entry {
                    label: "请求 Body JSON"
                    LineBreakTextArea {
                        objectName: "customTTSRequestBodyField"
                        width: parent.width
                        height: 120
                        text: dialog.form.requestBody
                        font.pixelSize: 12
                        onTextChanged: if (text !== dialog.form.requestBody) dialog.form.requestBody = text
                    }
                }
                Entry {
                    label: "结果取值路径"
                    InputField {
                        objectName: "customTTSResponsePathField"
                        width: parent.width
                        text: dialog.form.responsePath
                        placeholderText: "output.audio.url"
                        ToolTip.text: "从 API 响应 JSON 中提取音频的路径，如 output.audio.url 或直接留空表示响应是音频文件"
                        ToolTip.visible: hovered
                        onTextEdited: dialog.form.responsePath = text
                    }
                }
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: "提示：在请求 Body 中使用 {{text}} 作为文本占位符，{{voice}} 作为音色占位符"
                    font.pixelSize: 11
                    color: dialog.secondary
                }
            }
        }
        Row {
            anchors.right: parent.right
            spacing: 12
            SecondaryButton {
                objectName: "cancelCustomTTSButton"
                width: Math.max(80, implicitWidth)
                text: "取消"
                onClicked: dialog.reject()
            }
            PrimaryButton {
                objectName: "saveCustomTTSButton"
                width: Math.max(80, implicitWidth)
                text: dialog.form.saveLabel
                highlighted: true
                enabled: dialog.form.canSave
                onClicked: dialog.form.save()
            }
        }
    }
}
