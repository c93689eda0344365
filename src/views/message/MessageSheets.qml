import QtQuick
import Tegu.Views.Message
import Tegu.Views.Common
import QtQuick.Controls

// The row's sheets: the edit dialog, the reasoning sheet and the sub-agent run's detail,
// each made while it is asked for (every row has them, few rows ever open one).
Item {
    id: sheets
    property MessageRowModel rowModel
    property MessageColors colors

    // each takes the keyboard as it opens (the edit sheet's field has it)
    component SheetFrame: ModalSheet {
        padding: 0
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Rectangle { color: sheets.colors.windowBackground; radius: 10; border.color: sheets.colors.alpha(sheets.colors.gray, 0.3) }
    }

    Loader {
        active: sheets.rowModel.showEditModal
        sourceComponent: SheetFrame {
            id: editSheet
            objectName: "editSheet"
            visible: sheets.rowModel.showEditModal
            onClosed: sheets.rowModel.showEditModal = false
            width: 500
            height: Math.max(350, editColumn.implicitHeight)
            contentItem: Column {
                id: editColumn
                spacing: 16
                Item {
                    width: parent.width
                    height: 48
                    Text {
                        x: 16
                        anchors.verticalCenter: parent.verticalCenter
                        text: "编辑消息"
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: sheets.colors.primary
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 12
                        PlainTextButton { objectName: "cancelEdit"; text: "取消"; textSize: 13; color: sheets.colors.primary; onClicked: sheets.rowModel.cancelEdit() }
                        PlainTextButton { objectName: "confirmEdit"; text: "确认"; textSize: 13; color: sheets.colors.blue; onClicked: sheets.rowModel.confirmEdit() }
                    }
                }
                ScrollView {
                    objectName: "editorScroll"
                    x: 16
                    width: parent.width - 32
                    height: 200
                    background: Rectangle { color: sheets.colors.textBackground; radius: 6; border.color: editArea.activeFocus ? editArea.frameColor : sheets.colors.alpha(sheets.colors.gray, 0.3); border.width: 1 }
                    MultiLineTextArea {
                        id: editArea
                        objectName: "editor"
                        text: sheets.rowModel.editedContent
                        placeholderText: "请输入消息内容"
                        font.pixelSize: 14
                        padding: 8
                        wrapMode: TextArea.Wrap
                        color: sheets.colors.primary
                        background: null
                        onTextChanged: if (text !== sheets.rowModel.editedContent) sheets.rowModel.editedContent = text
                        // what is typed at once goes on from the end of the message
                        Component.onCompleted: cursorPosition = length
                        // Return does nothing here; Shift-Return breaks the line.
                        Keys.onReturnPressed: (event) => { if (event.modifiers & Qt.ShiftModifier) insert(cursorPosition, "\n"); event.accepted = true }
                        Keys.onEnterPressed: (event) => { event.accepted = true }
                    }
                }
                Item {
                    width: parent.width
                    height: count.implicitHeight + 16
                    Text {
                        id: count
                        objectName: "characterCount"
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        text: sheets.rowModel.editCharacterCount
                        font.pixelSize: 12
                        color: sheets.colors.secondary
                    }
                }
            }
        }
    }

    Loader {
        active: sheets.rowModel.showReasoningModal
        sourceComponent: SheetFrame {
            id: reasoningSheet
            objectName: "reasoningSheet"
            visible: sheets.rowModel.showReasoningModal
            onClosed: sheets.rowModel.setReasoningModal(false)
            width: 520
            height: 420
            contentItem: Column {
                Item {
                    width: parent.width
                    height: 48
                    Text {
                        x: 16
                        anchors.verticalCenter: parent.verticalCenter
                        text: "深度思考内容"
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: sheets.colors.primary
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 8
                        // the whole reasoning, of which the sheet may show the first part only
                        Button {
                            objectName: "copyReasoning"
                            text: sheets.rowModel.reasoningCopied ? "已复制" : "复制全部"
                            onClicked: sheets.rowModel.copyReasoning()
                        }
                        Button {
                            text: "关闭"
                            onClicked: sheets.rowModel.setReasoningModal(false)
                        }
                    }
                }
                ScrollView {
                    width: parent.width
                    height: reasoningSheet.height - 48
                    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                    TextEdit {
                        width: reasoningSheet.width - 32
                        x: 16
                        padding: 0
                        text: sheets.rowModel.reasoningText
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: 13
                        font.family: "monospace"
                        color: sheets.colors.primary
                    }
                }
            }
        }
    }

    Loader {
        active: sheets.rowModel.executionDetail.status !== undefined
        sourceComponent: SheetFrame {
            id: detailSheet
            objectName: "executionSheet"
            readonly property var detail: sheets.rowModel.executionDetail
            visible: detail.status !== undefined
            onClosed: sheets.rowModel.closeExecutionDetail()
            width: 600
            height: 500
            contentItem: Column {
                Rectangle {
                    width: parent.width
                    height: 56
                    color: sheets.colors.controlBackground
                    radius: 10
                    Text {
                        x: 20
                        anchors.verticalCenter: parent.verticalCenter
                        text: "子代理执行详情"
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: sheets.colors.primary
                    }
                    PlainTextButton {
                        anchors.right: parent.right
                        anchors.rightMargin: 20
                        anchors.verticalCenter: parent.verticalCenter
                        text: "关闭"
                        textSize: 13
                        color: sheets.colors.primary
                        onClicked: sheets.rowModel.closeExecutionDetail()
                    }
                }
                ScrollView {
                    width: parent.width
                    height: detailSheet.height - 56
                    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                    Column {
                        width: detailSheet.width
                        spacing: 16
                        Column {
                            x: 20
                            topPadding: 16
                            width: parent.width - 40
                            spacing: 8
                            Item {
                                width: parent.width
                                height: 18
                                Row {
                                    spacing: 6
                                    Text { text: "执行状态:"; font.pixelSize: 13; color: sheets.colors.secondary }
                                    Text {
                                        text: detailSheet.detail.status || ""
                                        font.pixelSize: 13
                                        font.weight: Font.Medium
                                        color: detailSheet.detail.success ? sheets.colors.green : sheets.colors.red
                                    }
                                }
                                Text { anchors.right: parent.right; text: detailSheet.detail.duration || ""; font.pixelSize: 12; color: sheets.colors.secondary }
                            }
                            Row {
                                spacing: 6
                                Text { text: "开始时间:"; font.pixelSize: 13; color: sheets.colors.secondary }
                                Text { text: detailSheet.detail.start || ""; font.pixelSize: 13; color: sheets.colors.primary }
                            }
                            Row {
                                visible: (detailSheet.detail.end || "").length > 0
                                spacing: 6
                                Text { text: "结束时间:"; font.pixelSize: 13; color: sheets.colors.secondary }
                                Text { text: detailSheet.detail.end || ""; font.pixelSize: 13; color: sheets.colors.primary }
                            }
                        }
                        Text {
                            visible: (detailSheet.detail.nodesHeading || "").length === 0
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            bottomPadding: 16
                            text: "无对话内容"
                            font.pixelSize: 13
                            color: sheets.colors.secondary
                        }
                        Column {
                            visible: (detailSheet.detail.nodesHeading || "").length > 0
                            x: 20
                            width: parent.width - 40
                            bottomPadding: 16
                            spacing: 12
                            Text { text: detailSheet.detail.nodesHeading || ""; font.pixelSize: 14; font.weight: Font.Medium; color: sheets.colors.primary }
                            Repeater {
                                model: detailSheet.detail.nodes || []
                                delegate: Rectangle {
                                    required property var modelData
                                    width: parent.width
                                    height: node.implicitHeight + 24
                                    radius: 8
                                    color: sheets.colors.textBackground
                                    Column {
                                        id: node
                                        x: 12
                                        y: 12
                                        width: parent.width - 24
                                        spacing: 8
                                        Item {
                                            width: parent.width
                                            height: 18
                                            Row {
                                                spacing: 6
                                                Text { text: modelData.heading; font.pixelSize: 12; font.weight: Font.Medium; color: sheets.colors.secondary }
                                                Rectangle {
                                                    width: badge.implicitWidth + 12
                                                    height: badge.implicitHeight + 4
                                                    radius: 4
                                                    color: sheets.colors.controlBackground
                                                    Text { id: badge; anchors.centerIn: parent; text: modelData.badge; font.pixelSize: 12; color: sheets.colors.primary }
                                                }
                                            }
                                            Text { anchors.right: parent.right; text: modelData.duration; font.pixelSize: 11; color: sheets.colors.secondary }
                                        }
                                        Text { width: parent.width; text: modelData.text; wrapMode: Text.Wrap; font.pixelSize: 13; color: sheets.colors.primary }
                                        Row {
                                            visible: modelData.inputTokens.length > 0
                                            spacing: 12
                                            Text { text: modelData.inputTokens; font.pixelSize: 11; color: sheets.colors.secondary }
                                            Text { text: modelData.outputTokens; font.pixelSize: 11; color: sheets.colors.secondary }
                                        }
                                        Column {
                                            visible: modelData.toolHeading.length > 0
                                            spacing: 4
                                            Text { text: modelData.toolHeading; font.pixelSize: 11; font.weight: Font.Medium; color: sheets.colors.secondary }
                                            Repeater {
                                                model: modelData.toolNames
                                                delegate: Text { required property string modelData; text: modelData; font.pixelSize: 11; color: sheets.colors.blue }
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
