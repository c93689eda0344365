import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings

// The models section: chat model cards, then the embedding model.
Column {
    id: page
    required property SettingsViewModel viewModel
    required property color secondary
    required property color accent
    required property color cardFill
    signal addEmbeddingModel()
    signal pickEmbeddingModel()

    objectName: "modelsPage"
    spacing: 24

    Column {
        width: parent.width
        spacing: 16
        // a card per model, made only while in view
        PageList {
            objectName: "modelCardList"
            visible: count > 0
            width: parent.width
            spacing: parent.spacing
            model: page.viewModel.models
            delegate: ModelCard {
                required property var modelData
                model: modelData
                test: page.viewModel.testFor(modelData.id)
                secondary: page.secondary
                accent: page.accent
                fill: page.cardFill
                onTestPressed: page.viewModel.testModel(modelData.id)
                onEditPressed: page.viewModel.editModel(modelData.id)
                onDeletePressed: page.viewModel.deleteModel(modelData.id)
                onSetDefaultPressed: page.viewModel.setDefaultModel(modelData.id)
            }
        }
        EmptyState {
            visible: !page.viewModel.hasModels
            width: parent.width
            title: "暂无配置的模型"
            detail: "点击上方按钮添加 AI 模型"
            tint: page.secondary
        }
    }

    Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

    Item {
        width: parent.width
        height: Math.max(embeddingTitle.implicitHeight, embeddingButtons.implicitHeight)
        Text {
            id: embeddingTitle
            text: "嵌入模型配置"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: page.palette.text
            anchors.verticalCenter: parent.verticalCenter
        }
        Row {
            id: embeddingButtons
            anchors.right: parent.right
            spacing: 8
            PlainHeaderButton {
                objectName: "pickEmbeddingModelButton"
                symbol: "list.bullet.circle"
                text: "选择模型"
                plate: Qt.rgba(0.5, 0.5, 0.5, 0.1)
                foreground: page.secondary
                onClicked: page.pickEmbeddingModel()
            }
            PlainHeaderButton {
                objectName: "addEmbeddingModelButton"
                visible: page.viewModel.embeddingModel.name === undefined
                symbol: "plus"
                text: "添加嵌入模型"
                plate: Qt.rgba(0.5, 0.5, 0.5, 0.1)
                foreground: page.secondary
                onClicked: page.addEmbeddingModel()
            }
        }
    }

    Loader {
        width: parent.width
        active: page.viewModel.embeddingModel.name !== undefined
        visible: active
        sourceComponent: EmbeddingModelCard {
            model: page.viewModel.embeddingModel
            test: page.viewModel.embeddingTest
            secondary: page.secondary
            fill: page.cardFill
            onTestPressed: page.viewModel.testEmbeddingModel()
            onEditPressed: page.viewModel.embeddingForm.editEmbeddingModel()
            onDeletePressed: page.viewModel.embeddingForm.deleteEmbeddingModel()
        }
    }
    EmptyState {
        visible: page.viewModel.embeddingModel.name === undefined
        width: parent.width
        title: "暂无嵌入模型"
        detail: "添加嵌入模型后才能使用记忆库功能"
        tint: page.secondary
    }
}
