import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// Adding or editing a chat model. Every value lives in the form; the dialog only edits it.
ModalSheet {
    id: dialog
    required property ModelForm form
    required property color secondary
    signal saved()
    signal cancelled()

    objectName: "modelEditDialog"
    width: 500
    padding: 24
    onAboutToShow: token.showToken = false
    onRejected: { form.resetModelForm(); cancelled() }

    // The form's switches: the common switch with the form's spacing.
    component FormSwitch: ToggleSwitch {
        id: toggle
        spacing: 6
    }

    defaultButton: saveButton
    contentItem: Column {
        spacing: 20
        Keys.onReturnPressed: dialog.pressDefault()
        Keys.onEnterPressed: dialog.pressDefault()
        Text {
            id: heading
            text: dialog.form.isEditing ? "编辑模型" : "添加新模型"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: dialog.palette.text
        }
        // The fields scroll when the window is too low for all of them, so that the
        // buttons below always stay in view.
        Flickable {
            id: fieldsArea
            objectName: "modelFields"
            width: parent.width
            height: Math.min(fields.implicitHeight, Math.max(120, (Overlay.overlay ? Overlay.overlay.height : 800) - 40
                             - dialog.topPadding - dialog.bottomPadding - heading.implicitHeight - buttons.implicitHeight - 40))
            contentHeight: fields.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: fieldsArea.contentHeight > fieldsArea.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
        // the fields leave a lane for the scrollbar, which would cover the token's eye button
        Column {
            id: fields
            width: parent.width - 14
            spacing: 16
            FormField {
                label: "模型显示名称"
                InputField { objectName: "nameField"; width: parent.width; text: dialog.form.name; placeholderText: "例如: GPT-4"; onTextEdited: dialog.form.name = text }
            }
            FormField {
                label: "API 地址"
                InputField { objectName: "addressField"; width: parent.width; text: dialog.form.address; placeholderText: "例如: https://api.openai.com/v1/chat/completions"; onTextEdited: dialog.form.address = text }
                Button { visible: dialog.form.showsEndpointCompletion; flat: true; text: "/v1/chat/completions"; font.pixelSize: 11; onClicked: dialog.form.completeEndpointURL() }
            }
            FormField {
                label: "模型类型"
                TabSelector {
                    namePrefix: "modelType_"
                    labels: ["OpenAI", "异步任务", "Custom"]
                    currentIndex: dialog.form.type
                    onActivated: (index) => dialog.form.type = index
                }
            }
            FormField {
                visible: dialog.form.showsTaskStatusApi
                label: "任务状态查询 API"
                InputField { width: parent.width; text: dialog.form.taskStatusApi; placeholderText: "例如: https://ark.example.com/api/v3/contents/generations/tasks/${id}"; onTextEdited: dialog.form.taskStatusApi = text }
                Text { text: "支持使用 ${a.b.c} 作为占位符，从初始响应中读取字段填充 URL。"; font.pixelSize: 11; color: dialog.secondary }
            }
            FormField {
                label: "模型"
                InputField { objectName: "modelField"; width: parent.width; text: dialog.form.model; placeholderText: "例如: gpt-3.5-turbo"; onTextEdited: dialog.form.model = text }
            }
            FormField {
                label: "API Token"
                TokenField { id: token; width: parent.width; token: dialog.form.token; secondary: dialog.secondary; onEdited: (t) => dialog.form.token = t }
            }
            FormField {
                label: "支持的输入格式"
                Row {
                    spacing: 16
                    FormSwitch { objectName: "switch_文本"; text: "文本"; checked: dialog.form.supportsText; onToggled: dialog.form.supportsText = checked }
                    FormSwitch { objectName: "switch_图片"; text: "图片"; checked: dialog.form.supportsImage; onToggled: dialog.form.supportsImage = checked }
                }
            }
            FormField {
                label: "其他配置"
                Row {
                    spacing: 16
                    FormSwitch { objectName: "switch_支持工具调用"; text: "支持工具调用"; checked: dialog.form.supportsToolCall; onToggled: dialog.form.supportsToolCall = checked }
                    FormSwitch { objectName: "switch_思考模式"; text: "思考模式"; checked: dialog.form.supportsReasoning; onToggled: dialog.form.supportsReasoning = checked }
                }
            }
            FormField {
                label: "输入内容长度限制"
                InputField {
                    objectName: "modelContextLengthField"
                    width: parent.width
                    text: dialog.form.contextLength
                    placeholderText: "例如: 8192 或 8k"
                    ToolTip.visible: hovered
                    ToolTip.text: "支持数字（如 8192）或 10k 格式（如 8k、128K）"
                    onTextEdited: dialog.form.contextLength = text
                }
            }
            FormField {
                label: "额外请求参数 (JSON)"
                ScrollView {
                    width: parent.width
                    height: 60
                    MultiLineTextArea {
                        id: extraParams
                        objectName: "modelExtraParamsField"
                        text: dialog.form.extraParams
                        font.family: "monospace"
                        font.pixelSize: 12
                        background: Rectangle { color: "transparent"; border.width: 1; border.color: extraParams.frameColor }
                        onTextChanged: if (text !== dialog.form.extraParams) dialog.form.extraParams = text
                        // Shift+Return breaks the line; Return alone takes the default button
                        Keys.onReturnPressed: (event) => {
                            if (event.modifiers & Qt.ShiftModifier)
                                event.accepted = false
                            else
                                dialog.pressDefault()
                        }
                    }
                }
                Text { objectName: "modelJsonError"; visible: dialog.form.jsonError.length > 0; text: dialog.form.jsonError; textFormat: Text.PlainText; font.pixelSize: 11; color: "#ff3b30" }
            }
        }
        }
        Row {
            id: buttons
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            SecondaryButton { objectName: "cancelModelButton"; text: "取消"; onClicked: dialog.reject() }
            SecondaryButton { visible: dialog.form.isEditing; text: "拷贝"; onClicked: dialog.form.copyModel() }
            PrimaryButton {
                id: saveButton
                objectName: "saveModelButton"
                text: dialog.form.isEditing ? "保存" : "添加"
                highlighted: true
                enabled: dialog.form.canSave
                onClicked: { dialog.form.saveModel(); dialog.saved() }
            }
        }
    }
}
