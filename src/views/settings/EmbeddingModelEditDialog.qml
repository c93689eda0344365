import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// Adding or editing the embedding model.
ModalSheet {
    id: dialog
    required property EmbeddingModelForm form
    required property color secondary
    signal saved()
    signal cancelled()

    objectName: "embeddingModelEditDialog"
    width: 500
    padding: 24
    onAboutToShow: token.showToken = false
    onRejected: { form.resetEmbeddingModelForm(); cancelled() }

    defaultButton: saveButton
    contentItem: Column {
        spacing: 20
        Keys.onReturnPressed: dialog.pressDefault()
        Keys.onEnterPressed: dialog.pressDefault()
        Text {
            text: dialog.form.isEditing ? "编辑嵌入模型" : "添加嵌入模型"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: dialog.palette.text
        }
        Column {
            width: parent.width
            spacing: 16
            FormField {
                label: "模型显示名称"
                InputField { objectName: "embeddingNameField"; width: parent.width; text: dialog.form.name; placeholderText: "例如: text-embedding-3-small"; onTextEdited: dialog.form.name = text }
            }
            FormField {
                label: "API 地址"
                InputField { width: parent.width; text: dialog.form.address; placeholderText: "例如: https://api.openai.com/v1/embeddings"; onTextEdited: dialog.form.address = text }
                Button { visible: dialog.form.showsEndpointCompletion; flat: true; text: "/v1/embeddings"; font.pixelSize: 11; onClicked: dialog.form.completeEndpointURL() }
            }
            FormField {
                label: "模型类型"
                TabSelector {
                    namePrefix: "modelType_"
                    labels: ["OpenAI", "Custom"]
                    currentIndex: dialog.form.type
                    onActivated: (index) => dialog.form.type = index
                }
            }
            FormField {
                label: "模型"
                InputField { width: parent.width; text: dialog.form.model; placeholderText: "例如: text-embedding-3-small"; onTextEdited: dialog.form.model = text }
            }
            FormField {
                label: "API Token"
                TokenField { id: token; width: parent.width; token: dialog.form.token; secondary: dialog.secondary; onEdited: (t) => dialog.form.token = t }
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            SecondaryButton { objectName: "cancelEmbeddingButton"; text: "取消"; onClicked: dialog.reject() }
            PrimaryButton {
                id: saveButton
                objectName: "saveEmbeddingButton"
                text: dialog.form.isEditing ? "保存" : "添加"
                highlighted: true
                enabled: dialog.form.canSave
                onClicked: { dialog.form.saveEmbeddingModel(); dialog.saved() }
            }
        }
    }
}
