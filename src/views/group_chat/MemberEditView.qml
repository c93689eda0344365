import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat
import Tegu.Views.GroupChat
import Tegu.Views.Common

// One member's card: name, system prompt, model and temperature; every control edits the
// editor's working copy at the card's row.
Rectangle {
    id: card
    required property GroupMembersEditor editor
    required property int index
    required property string name
    required property string systemPrompt
    required property real temperature
    required property string temperatureLabel
    required property string temperatureText
    required property int modelIndex
    required property string modelText
    objectName: "memberCard" + index
    implicitHeight: content.implicitHeight + 24
    radius: 8
    color: Qt.rgba(0.5, 0.5, 0.5, 0.05)

    Column {
        id: content
        x: 12; y: 12
        width: card.width - 24
        spacing: 12
        Row {
            width: parent.width
            spacing: 12
            InputField {
                objectName: "memberName"
                width: parent.width - removeButton.width - 12
                placeholderText: "成员名称"
                font.pixelSize: 13
                text: card.name
                onTextEdited: card.editor.setName(card.index, text)
            }
            Button {
                id: removeButton
                objectName: "memberRemove"
                anchors.verticalCenter: parent.verticalCenter
                padding: 4
                horizontalPadding: 8
                contentItem: SymbolImage { name: "trash"; size: 14; color: "red" }
                onClicked: card.editor.removeMember(card.index)
            }
        }
        Column {
            width: parent.width
            spacing: 6
            Text { text: "系统提示词"; font.pixelSize: 13; font.weight: Font.Medium; color: palette.text }
            TextEditorElement {
                id: promptField
                objectName: "memberPrompt"
                width: parent.width
                controller: promptEditor
                fontSize: 14
                frameHeight: 60
                padding: 4
                cornerRadius: 6
            }
        }
        Row {
            spacing: 16
            Column {
                spacing: 6
                Text { text: "模型"; font.pixelSize: 13; font.weight: Font.Medium; color: palette.text }
                ChoiceBox {
                    objectName: "memberModel"
                    width: 180
                    font.pixelSize: 12
                    model: card.editor.modelNames
                    currentIndex: card.modelIndex
                    displayText: card.modelText
                    onActivated: (picked) => card.editor.setModelIndex(card.index, picked)
                }
            }
            Column {
                spacing: 6
                width: content.width - 180 - 16
                Item {
                    width: parent.width
                    height: temperatureTitle.implicitHeight
                    Text { id: temperatureTitle; text: "温度"; font.pixelSize: 13; font.weight: Font.Medium; color: palette.text }
                    Text {
                        objectName: "memberTemperatureLabel"
                        anchors.right: parent.right
                        text: card.temperatureLabel
                        font.pixelSize: 12
                        color: palette.placeholderText
                    }
                }
                Row {
                    spacing: 8
                    InputField {
                        objectName: "memberTemperatureField"
                        width: 60
                        font.pixelSize: 12
                        text: card.temperatureText
                        onEditingFinished: {
                            if (!card.editor.setTemperatureText(card.index, text))
                                text = card.temperatureText
                        }
                    }
                    Slider {
                        objectName: "memberTemperatureSlider"
                        width: parent.parent.width - 68
                        from: 0; to: 2; stepSize: 0.1
                        value: card.temperature
                        onMoved: card.editor.setTemperature(card.index, value)
                    }
                }
            }
        }
    }

    // Return does nothing in the prompt: only Shift-Return breaks the line
    SuggestionEditor {
        id: promptEditor
        text: card.systemPrompt
        onTextChanged: card.editor.setSystemPrompt(card.index, text)
    }
}
