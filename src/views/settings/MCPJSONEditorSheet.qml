import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// "MCP JSON 编辑器": every service as one mcpServers object, merged back on 保存.
Popup {
    id: sheet
    required property MCPJSONEditor editor
    required property color secondary

    objectName: "mcpJsonEditor"
    modal: true
    // the keyboard is the sheet's as it opens: typing goes to the text, Escape closes
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.max(720, Math.min(900, (parent ? parent.width : 720) - 80))
    padding: 20
    onClosed: editor.cancel()
    onOpened: textArea.forceActiveFocus(Qt.PopupFocusReason)

    // The sheet stays within the window: the text and the refusals share what the heading,
    // the description and the buttons leave, and the refusals scroll.
    readonly property bool showsResult: editor.resultText.length > 0
    readonly property real room: (Overlay.overlay ? Overlay.overlay.height : 600) - 40 - topPadding - bottomPadding
                                 - headingRow.height - description.height - buttonsRow.height
                                 - content.spacing * (showsResult ? 4 : 3)

    Connections {
        target: sheet.editor
        function onShowingChanged() { sheet.editor.showing ? sheet.open() : sheet.close() }
    }

    contentItem: Column {
        id: content
        spacing: 12
        Item {
            id: headingRow
            width: parent.width
            height: heading.implicitHeight
            Text {
                id: heading
                text: "MCP JSON 编辑器"
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: sheet.palette.text
            }
            CardIconButton {
                objectName: "closeJsonEditorButton"
                anchors.right: parent.right
                anchors.verticalCenter: heading.verticalCenter
                symbol: "xmark"
                tint: sheet.secondary
                onClicked: sheet.editor.cancel()
            }
        }
        Text {
            id: description
            width: parent.width
            text: "编辑 mcpServers 对象以添加或修改 MCP 服务配置。保存后会同步更新 MCP 服务列表。"
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: sheet.secondary
        }
        ScrollView {
            objectName: "mcpJsonTextScroll"
            width: parent.width
            height: Math.max(100, Math.min(300, sheet.room - (sheet.showsResult ? resultScroll.height + content.spacing : 0)))
            background: Rectangle {
                radius: 2
                color: "transparent"
                border.width: 1
                border.color: textArea.frameColor
            }
            MultiLineTextArea {
                id: textArea
                objectName: "mcpJsonText"
                text: sheet.editor.text
                font.family: "monospace"
                font.pixelSize: 13
                padding: 8
                background: null
                onTextChanged: if (text !== sheet.editor.text) sheet.editor.text = text
                Keys.onReturnPressed: event => {
                    if (event.modifiers & Qt.ShiftModifier)
                        insert(cursorPosition, "\n")
                }
                Keys.onEnterPressed: event => Keys.returnPressed(event)
            }
        }
        // what a save refused, scrolled within what the text leaves (at least 200 for the text)
        ScrollView {
            id: resultScroll
            objectName: "mcpJsonResultScroll"
            visible: sheet.showsResult
            width: parent.width
            height: Math.min(resultText.implicitHeight, Math.max(64, sheet.room - 200 - content.spacing))
            contentWidth: availableWidth
            clip: true
            // shown while there is more than fits, so that the list is seen to go on
            ScrollBar.vertical.policy: resultText.implicitHeight > resultScroll.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            Text {
                id: resultText
                objectName: "mcpJsonResult"
                width: resultScroll.availableWidth
                text: sheet.editor.resultText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: "#ff3b30"
            }
        }
        Item {
            id: buttonsRow
            width: parent.width
            height: saveJson.implicitHeight
            SecondaryButton {
                objectName: "cancelJsonButton"
                anchors.left: parent.left
                width: Math.max(80, implicitWidth)
                text: "取消"
                onClicked: sheet.editor.cancel()
            }
            PrimaryButton {
                id: saveJson
                objectName: "saveJsonButton"
                anchors.right: parent.right
                width: Math.max(80, implicitWidth)
                text: "保存"
                highlighted: true
                onClicked: sheet.editor.save()
            }
        }
    }
    Shortcut {
        enabled: sheet.opened && !textArea.activeFocus
        sequences: ["Return", "Enter"]
        onActivated: sheet.editor.save()
    }
}
