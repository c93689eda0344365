import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat
import Tegu.Views.Common

// The per-chat settings: title, system prompt and four numbers, each with its field and slider.
Popup {
    id: root
    required property ChatScreen screen
    readonly property ChatConfigForm form: screen.config
    objectName: "chatConfigDialog"
    modal: true
    width: 500
    anchors.centerIn: Overlay.overlay
    visible: screen.showConfigDialog
    closePolicy: Popup.NoAutoClose
    padding: 24
    // the title field takes the keyboard, so Return saves and Escape cancels at once
    focus: true

    component NumberSection: Column {
        id: section
        property int field
        property string label
        property real from
        property real to
        property real step
        property string help
        width: parent.width
        spacing: 6
        Item {
            width: parent.width
            height: labelText.implicitHeight
            Text { id: labelText; text: section.label; font.pixelSize: 13; font.weight: Font.Medium; color: palette.text }
            Text {
                anchors.right: parent.right
                text: { root.form.title; return root.form.currentText(section.field) }
                font.pixelSize: 12
                color: palette.placeholderText
            }
        }
        Row {
            spacing: 8
            InputField {
                objectName: "field_" + section.field
                width: 80
                text: { root.form.title; root.form.contextCount; root.form.temperature;
                        root.form.memorySimilarityThreshold; root.form.maxMemoryCount;
                        return root.form.fieldText(section.field) }
                onEditingFinished: {
                    if (!root.form.commitText(section.field, text))
                        text = root.form.fieldText(section.field)
                }
            }
            Slider {
                objectName: "slider_" + section.field
                width: section.width - 88
                from: section.from
                to: section.to
                stepSize: section.step
                value: { root.form.contextCount; root.form.temperature; root.form.memorySimilarityThreshold;
                         root.form.maxMemoryCount; return root.form.sliderValue(section.field) }
                onMoved: root.form.slide(section.field, value)
            }
        }
        Text { width: parent.width; text: section.help; font.pixelSize: 11; color: palette.placeholderText; wrapMode: Text.Wrap }
    }

    contentItem: Column {
        spacing: 20
        Keys.onReturnPressed: root.screen.saveConfig()
        Keys.onEnterPressed: root.screen.saveConfig()
        Keys.onEscapePressed: root.screen.cancelConfig()
        Text { id: heading; text: "配置聊天"; font.pixelSize: 18; font.weight: Font.DemiBold; color: palette.text }
        // The fields scroll when the window is too low for all of them; the buttons stay in view.
        Flickable {
            id: fieldsArea
            objectName: "configFields"
            width: parent.width
            height: Math.min(fields.implicitHeight, Math.max(120, (Overlay.overlay ? Overlay.overlay.height : 800) - 40
                             - root.topPadding - root.bottomPadding - heading.implicitHeight - buttons.implicitHeight - 40))
            contentHeight: fields.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: fieldsArea.contentHeight > fieldsArea.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
            Column {
                id: fields
                width: parent.width - 14
                spacing: 16
                Column {
                    width: parent.width
                    spacing: 6
                    Text { text: "聊天标题"; font.pixelSize: 13; font.weight: Font.Medium; color: palette.text }
                    InputField {
                        objectName: "titleField"
                        width: parent.width
                        focus: true
                        placeholderText: "输入聊天标题"
                        text: root.form.title
                        onTextEdited: root.form.title = text
                    }
                }
                Column {
                    width: parent.width
                    spacing: 6
                    Text { text: "前置提示词"; font.pixelSize: 13; font.weight: Font.Medium; color: palette.text }
                    TextEditorElement {
                        objectName: "configPrompt"
                        width: parent.width
                        controller: promptEditor
                        placeholder: "请输入前置提示词"
                        frameHeight: 120
                        padding: 8
                        cornerRadius: 6
                    }
                }
                NumberSection { field: ChatConfigForm.ContextCount; label: "上下文数量"; from: 1; to: 100; step: 1
                    help: "设置包含的用户消息数量（1-100，1表示仅使用当前消息，包含对应的AI回复）" }
                NumberSection { field: ChatConfigForm.Temperature; label: "模型温度"; from: 0; to: 2; step: 0.1
                    help: "控制输出的随机性（0-2，值越高越随机）" }
                Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
                NumberSection { field: ChatConfigForm.MemorySimilarityThreshold; label: "匹配度阈值"; from: 0; to: 1; step: 0.1
                    help: "匹配度大于此阈值时记忆才会被使用（0.0-1.0）" }
                NumberSection { field: ChatConfigForm.MaxMemoryCount; label: "最多使用记忆数量"; from: 0; to: 100; step: 1
                    help: "从匹配的记忆中最多选择多少条（0-100，0表示不使用记忆）" }
            }
        }
        Row {
            id: buttons
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            SecondaryButton { objectName: "configCancel"; text: "取消"; onClicked: root.screen.cancelConfig() }
            PrimaryButton {
                objectName: "configSave"
                text: "保存"
                highlighted: true
                enabled: root.form.canSave
                onClicked: root.screen.saveConfig()
            }
        }
    }

    // the system prompt goes through the shared editor: Return does nothing, Shift-Return breaks the line
    SuggestionEditor {
        id: promptEditor
        text: root.form.systemPrompt
        onTextChanged: root.form.systemPrompt = text
    }
}
