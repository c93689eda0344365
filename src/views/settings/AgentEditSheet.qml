import QtQuick
import QtQuick.Controls
import QtQml.Models
import Tegu.Views.Settings
import Tegu.Views.Common

// Adding or editing one custom agent; every value lives in the page's model.
Popup {
    id: sheet
    required property AgentsSettingsModel model
    required property color secondary

    objectName: "agentEditSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // the keyboard is the sheet's as it opens: typing goes to the name, Escape closes
    focus: true
    closePolicy: Popup.CloseOnEscape
    visible: model.showingAddAgent
    width: 560
    height: Math.max(500, content.implicitHeight + 40)
    padding: 20
    onClosed: model.showingAddAgent = false
    onOpened: titleField.forceActiveFocus(Qt.PopupFocusReason)

    contentItem: Column {
        id: content
        spacing: 12
        Item {
            width: parent.width
            height: heading.implicitHeight
            Text {
                id: heading
                objectName: "agentSheetTitle"
                text: sheet.model.sheetTitle
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: sheet.palette.text
            }
            CardIconButton {
                objectName: "closeAgentSheetButton"
                anchors.right: parent.right
                anchors.verticalCenter: heading.verticalCenter
                symbol: "xmark"
                tint: sheet.secondary
                onClicked: sheet.model.showingAddAgent = false
            }
        }
        Column {
            width: parent.width
            spacing: 8
            FormField {
                label: "名称"
                InputField {
                    id: titleField
                    objectName: "agentTitleField"
                    width: parent.width
                    text: sheet.model.newAgentTitle
                    placeholderText: "例如：写作助手"
                    onTextEdited: sheet.model.newAgentTitle = text
                }
            }
            FormField {
                label: "描述"
                InputField {
                    objectName: "agentDescriptionField"
                    width: parent.width
                    text: sheet.model.newAgentDescription
                    placeholderText: "描述智能体的功能（可选）"
                    onTextEdited: sheet.model.newAgentDescription = text
                }
            }
            FormField {
                label: "提示词"
                ScrollView {
                    objectName: "agentPromptScroll"
                    width: parent.width
                    height: 120
                    background: Rectangle { radius: 6; color: sheet.palette.base; border.color: promptArea.frameColor; border.width: 1 }
                    MultiLineTextArea {
                        id: promptArea
                        objectName: "agentPromptField"
                        padding: 8
                        text: sheet.model.newAgentPrompt
                        placeholderText: "请输入智能体的提示词"
                        font.pixelSize: 13
                        wrapMode: TextEdit.Wrap
                        background: null
                        onTextChanged: if (text !== sheet.model.newAgentPrompt) sheet.model.newAgentPrompt = text
                        // Return alone inserts nothing; Shift-Return starts a new line.
                        Keys.onReturnPressed: (event) => {
                            if (event.modifiers & Qt.ShiftModifier)
                                insert(cursorPosition, "\n")
                            event.accepted = true
                        }
                        Keys.onEnterPressed: (event) => { event.accepted = true }
                    }
                }
            }
            Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
            ToggleSwitch {
                objectName: "agentSubAgentSwitch"
                text: "可作为子代理"
                font.pixelSize: 13
                font.weight: Font.Medium
                checked: sheet.model.newAgentIsSubAgent
                onToggled: sheet.model.newAgentIsSubAgent = checked
            }
            Text {
                visible: sheet.model.newAgentIsSubAgent
                topPadding: 4
                text: "子代理禁用工具"
                font.pixelSize: 13
                font.weight: Font.Medium
                color: sheet.palette.text
            }
            AbstractButton {
                id: menuButton
                objectName: "disabledToolsMenuButton"
                visible: sheet.model.newAgentIsSubAgent
                width: parent.width
                leftPadding: 12
                rightPadding: 12
                topPadding: 8
                bottomPadding: 8
                FocusRing {}
                background: Rectangle { radius: 6; color: Qt.rgba(0.5, 0.5, 0.5, 0.1) }
                contentItem: Item {
                    implicitHeight: menuLabel.implicitHeight
                    Text {
                        id: menuLabel
                        objectName: "disabledToolsLabel"
                        text: sheet.model.disabledToolsLabel
                        font.pixelSize: 12
                        color: sheet.model.newAgentDisabledTools.length === 0 ? sheet.secondary : sheet.palette.text
                    }
                    SettingsSymbol {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron.down"
                        color: sheet.secondary
                        size: 10
                    }
                }
                onClicked: toolsMenu.popup(menuButton, 0, menuButton.height)
                Menu {
                    id: toolsMenu
                    objectName: "disabledToolsMenu"
                }
                Instantiator {
                    model: sheet.model.toolItems
                    delegate: MenuEntry {
                        required property var modelData
                        objectName: "toolItem_" + modelData.id
                        text: modelData.name
                        symbol: modelData.chosen ? "checkmark" : "circle"
                        symbolColor: "#808080"
                        onTriggered: sheet.model.toggleDisabledTool(modelData.id)
                    }
                    onObjectAdded: (index, object) => toolsMenu.insertItem(index, object)
                    onObjectRemoved: (index, object) => toolsMenu.removeItem(object)
                }
            }
        }
        Text {
            objectName: "agentSaveError"
            visible: text.length > 0
            width: parent.width
            text: sheet.model.saveError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            color: "#ff3b30"
            font.pixelSize: 12
        }
        Item {
            width: parent.width
            height: saveButton.implicitHeight + 6
            SecondaryButton {
                objectName: "cancelAgentButton"
                y: 6
                text: "取消"
                onClicked: sheet.model.cancelForm()
            }
            PrimaryButton {
                id: saveButton
                objectName: "saveAgentButton"
                y: 6
                anchors.right: parent.right
                text: "保存"
                highlighted: true
                enabled: !sheet.model.isSaveDisabled
                onClicked: sheet.model.saveAgent()
            }
        }
    }
}
