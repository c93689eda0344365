import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// "添加 MCP 服务": name, address, custom headers as a JSON object, and the transport.
Popup {
    id: dialog
    required property MCPServiceForm form
    required property color secondary

    objectName: "mcpServiceDialog"
    modal: true
    // the keyboard is the sheet's as it opens: typing goes to the name, Escape closes
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: 500
    padding: 20
    onClosed: form.cancel()
    onOpened: nameField.forceActiveFocus(Qt.PopupFocusReason)

    Connections {
        target: dialog.form
        function onShowingChanged() { dialog.form.showing ? dialog.open() : dialog.close() }
    }

    contentItem: Column {
        spacing: 20
        Text {
            objectName: "mcpDialogHeading"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "添加 MCP 服务"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: dialog.palette.text
        }
        Column {
            width: parent.width
            spacing: 16
            FormField {
                label: "服务名称"
                InputField {
                    id: nameField
                    objectName: "mcpNameField"
                    width: parent.width
                    text: dialog.form.name
                    placeholderText: "例如: Claude MCP"
                    onTextEdited: dialog.form.name = text
                }
            }
            FormField {
                label: "服务地址"
                InputField {
                    objectName: "mcpUrlField"
                    width: parent.width
                    text: dialog.form.url
                    placeholderText: "例如: http://localhost:3000/mcp"
                    onTextEdited: dialog.form.url = text
                }
            }
            FormField {
                label: "自定义 Header"
                ScrollView {
                    objectName: "mcpHeadersScroll"
                    width: parent.width
                    height: 100
                    background: Rectangle {
                        radius: 6
                        color: dialog.palette.base
                        border.width: 1
                        border.color: headersArea.frameColor
                    }
                    MultiLineTextArea {
                        id: headersArea
                        objectName: "mcpHeadersField"
                        text: dialog.form.headers
                        placeholderText: "请输入自定义 Header 的 JSON 对象"
                        font.pixelSize: 13
                        padding: 8
                        wrapMode: TextEdit.Wrap
                        background: null
                        onTextChanged: if (text !== dialog.form.headers) dialog.form.headers = text
                        // Return alone does nothing; Shift-Return breaks the line.
                        Keys.onReturnPressed: event => {
                            if (event.modifiers & Qt.ShiftModifier)
                                insert(cursorPosition, "\n")
                        }
                        Keys.onEnterPressed: event => Keys.returnPressed(event)
                    }
                }
                Text {
                    text: "格式: JSON 对象，例如 {\"Authorization\": \"Bearer token\"}"
                    font.pixelSize: 11
                    color: dialog.secondary
                }
                // Why 保存 is off: a header the service could not be sent with.
                Text {
                    objectName: "mcpHeaderProblem"
                    visible: text !== ""
                    text: dialog.form.headerProblem
                    width: parent.width
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: "#FF3B30"
                }
            }
            FormField {
                label: "连接模式"
                Row {
                    spacing: 16
                    Repeater {
                        model: ["SSE", "HTTP Stream"]
                        OptionButton {
                            required property int index
                            required property string modelData
                            objectName: "mode_" + modelData
                            text: modelData
                            checked: dialog.form.modeIndex === index
                            onClicked: dialog.form.modeIndex = index
                        }
                    }
                }
                Text {
                    text: "SSE: 服务器发送事件，适用于持久连接\nHTTP Stream: 基于 HTTP 的流式传输"
                    font.pixelSize: 11
                    color: dialog.secondary
                }
            }
        }
        Item {
            width: parent.width
            height: saveButton.implicitHeight
            SecondaryButton {
                objectName: "cancelMCPButton"
                anchors.left: parent.left
                width: Math.max(80, implicitWidth)
                text: "取消"
                onClicked: dialog.form.cancel()
            }
            PrimaryButton {
                id: saveButton
                objectName: "saveMCPButton"
                anchors.right: parent.right
                width: Math.max(80, implicitWidth)
                text: "保存"
                highlighted: true
                enabled: dialog.form.canSave
                onClicked: dialog.form.save()
            }
        }
    }
    Shortcut {
        enabled: dialog.opened && dialog.form.canSave && !headersArea.activeFocus
        sequences: ["Return", "Enter"]
        onActivated: dialog.form.save()
    }
}
