import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat
import Tegu.Views.Message
import Tegu.Views.Common

// The chat tab: the session sidebar, the chat column and, when there are files to show,
// the session files panel, with the screen's sheets over them.
Item {
    id: root
    objectName: "chatScreenView"
    property ChatScreen screen: ChatScreen {}
    // One message's row; the list gives it the row's roles (messageId, role, text, ...).
    property Component rowDelegate: defaultRow
    property Component runningCommandsBar: RunningCommandsBar { screen: root.screen }
    property color cardColor: Qt.rgba(0.5, 0.5, 0.5, 0.05)
    // The group members sheet, from the group chat's own module; it is given this screen.
    property Component membersSheet

    Row {
        anchors.fill: parent
        SessionSidebarView {
            id: sidebar
            height: parent.height
            sidebar: root.screen.sidebar
        }
        ChatColumn {
            width: parent.width - sidebar.width - (files.visible ? files.width + 1 : 0)
            height: parent.height
            screen: root.screen
            rowDelegate: root.rowDelegate
            runningCommandsBar: root.runningCommandsBar
            cardColor: root.cardColor
        }
        Rectangle { visible: files.visible; width: 1; height: parent.height; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
        Loader {
            id: files
            active: root.screen.filesPanelShown
            visible: active
            height: parent.height
            sourceComponent: SessionFilesPanelView {
                height: files.height
                panel: root.screen.files
            }
        }
    }

    // One MessageRow per message; its callbacks go to the engine with the row's message id,
    // on the session current when they fire.
    Component {
        id: defaultRow
        MessageRow {
            id: row
            // the message's first piece is named by its id alone; its other pieces after it
            objectName: "messageRow_" + model.messageId + (model.firstPiece ? "" : "_piece")
            x: 20
            width: ListView.view ? ListView.view.width - 40 : 0
            message: model.messageHandle
            streamingContent: model.streamingContent
            conversationId: root.screen.messageList.conversationId
            regenerateAvailable: model.canRegenerate
            editAvailable: model.canEdit
            replyStreaming: root.screen.streaming
            onApproveScreenshot: (id) => root.screen.confirmScreenshot(model.messageId, id, true)
            onRejectScreenshot: (id) => root.screen.confirmScreenshot(model.messageId, id, false)
            onApproveSkill: (id) => root.screen.confirmTool(model.messageId, id, true)
            onAlwaysApproveSkill: (id) => root.screen.alwaysApproveTool(model.messageId, id)
            onRejectSkill: (id) => root.screen.confirmTool(model.messageId, id, false)
            onRegenerate: root.screen.regenerateFromMessage(model.messageId)
            onEdit: (text) => root.screen.editAndResend(model.messageId, text)
            onBackgroundExecution: (id, callId) => root.screen.runInBackground(id, callId)
            pieceText: model.pieceText
            firstPiece: model.firstPiece
            lastPiece: model.lastPiece
            continuesCode: model.continuesCode
            codeGoesOn: model.codeGoesOn
            codeExpanded: model.codeExpanded
            codeLines: model.codeLines
            tableWidthsAbove: model.tableWidthsAbove
            tableWidthsBelow: model.tableWidthsBelow
            tableScrollAbove: model.tableScrollAbove
            tableScrollBelow: model.tableScrollBelow
            onTableScrolled: (goesOn, x) => root.screen.messageList.scrollTable(model.index, goesOn, x)
            codeScrollAbove: model.codeScrollAbove
            codeScrollBelow: model.codeScrollBelow
            onCodeScrolled: (goesOn, x) => root.screen.messageList.scrollCode(model.index, goesOn, x)
            listCollapsed: model.collapsed
            pieceGap: ListView.view ? ListView.view.spacing : 0
            keyboardCurrent: root.screen.messageList.keyboardInList && root.screen.messageList.currentMessage === model.messageId
            keyboardRinged: keyboardCurrent && root.screen.messageList.keyboardOnList
            onToggleCodeBlock: {
                // pressed from the keyboard (a control of the row has it): the block's rows are
                // made again, and the list gives the keyboard back to the block's fold control
                let focus = Window.activeFocusItem
                while (focus !== null && focus !== row)
                    focus = focus.parent
                const block = root.screen.messageList.codeBlockKey(model.index)
                const view = ListView.view
                root.screen.messageList.toggleCodeBlock(model.index)
                if (focus !== null && view !== null && block !== "")
                    view.keyboardToCodeBlock(block)
            }
            onWholeCodeRequested: (codeModel, use) => root.screen.messageList.useCodeBlock(model.index, codeModel, use)
            onToggleCollapse: root.screen.messageList.toggleCollapsed(model.index)
        }
    }

    // The sheets are made when they open and go when they close: none of them is part of
    // the screen's first frame.
    Loader {
        active: root.screen.showSearchDialog
        sourceComponent: Component { SearchDialog { screen: root.screen } }
    }
    Loader {
        active: root.screen.showConfigDialog
        sourceComponent: Component { ChatConfigDialog { screen: root.screen } }
    }
    Loader {
        active: root.screen.attachments.shown
        sourceComponent: Component { AttachmentDialog { sheet: root.screen.attachments } }
    }
    Loader {
        active: root.screen.selectedFileItem.path !== undefined
        sourceComponent: Component { TextFileViewer { screen: root.screen } }
    }
    HTMLFilePreview {
        objectName: "htmlFilePreview"
        path: root.screen.htmlPreviewPath
        sessionId: root.screen.messageList.conversationId
        onClosed: root.screen.closeHtmlPreview()
    }

    Loader {
        active: root.screen.showGroupChatMembersConfig && root.membersSheet !== null
        sourceComponent: root.membersSheet
        onLoaded: item.screen = root.screen
    }

    Loader {
        active: root.screen.showSaveAsActionDialog
        sourceComponent: Component {
            Popup {
                id: saveAsActionDialog
                objectName: "saveAsActionDialog"
                modal: true
                anchors.centerIn: Overlay.overlay
                visible: root.screen.showSaveAsActionDialog
                closePolicy: Popup.NoAutoClose
                focus: true
                width: 400
                padding: 24
                // Return presses the button with the keyboard, else 保存 when it can be pressed
                function pressDefault() {
                    const focused = actionSave.Window.activeFocusItem
                    if (focused instanceof AbstractButton) {
                        if (focused.enabled)
                            focused.clicked()
                    } else if (actionSave.enabled) {
                        actionSave.clicked()
                    }
                }
                contentItem: Column {
                    spacing: 20
                    Keys.onEscapePressed: root.screen.cancelSaveAsAction()
                    Keys.onReturnPressed: saveAsActionDialog.pressDefault()
                    Keys.onEnterPressed: saveAsActionDialog.pressDefault()
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "保存为动作"; font.pixelSize: 18; font.weight: Font.DemiBold; color: palette.text
                    }
                    InputField {
                        objectName: "actionNameField"
                        width: parent.width
                        focus: true
                        placeholderText: "输入动作名称"
                        text: root.screen.actionName
                        onTextEdited: root.screen.actionName = text
                    }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 12
                        SecondaryButton { objectName: "actionCancel"; text: "取消"; onClicked: root.screen.cancelSaveAsAction() }
                        PrimaryButton {
                            id: actionSave
                            objectName: "actionSave"
                            text: "保存"
                            highlighted: true
                            enabled: root.screen.actionName.trim().length > 0
                            onClicked: root.screen.saveAsAction()
                        }
                    }
                }
            }
        }
    }

    Loader {
        active: root.screen.alertVisible
        sourceComponent: Component {
            Dialog {
                id: engineAlert
                objectName: "engineAlert"
                parent: Overlay.overlay
                anchors.centerIn: parent
                modal: true
                // the keyboard comes to the alert: Return is its 确定, Escape closes it
                focus: true
                closePolicy: Popup.CloseOnEscape
                visible: true
                title: root.screen.alertTitle
                onClosed: root.screen.dismissAlert()
                Overlay.modal: AlertDimming { shade: engineAlert.palette.shadow }
                Label {
                    objectName: "engineAlertText"
                    text: root.screen.alertText
                    wrapMode: Text.Wrap
                    width: 360
                    focus: true
                    Keys.onReturnPressed: engineAlert.accept()
                    Keys.onEnterPressed: engineAlert.accept()
                }
                footer: DialogButtonBox {
                    SecondaryButton {
                        objectName: "engineAlertButton"
                        text: "确定"
                        DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                    }
                }
            }
        }
    }

    Connections {
        target: root.screen
        function onImageWindowRequested(path) { ImageWindows.open(path) }
    }
}
