import QtQuick
import Tegu.Views.Message
import QtQuick.Controls
import Tegu.Views.Common

// The line under a message: its time, then edit and regenerate for the user's messages,
// or tokens, reasoning, memories and the more menu for answers.
Row {
    id: bar
    property MessageRowModel rowModel
    property MessageColors colors
    // one of its buttons has the keyboard
    readonly property bool hasKeyboard: editButton.activeFocus || regenerateButton.activeFocus || tokenButton.activeFocus
                                        || reasoningButton.activeFocus || memoryButton.activeFocus || moreButton.activeFocus
    spacing: 8
    // a user's message: as tall with its edit and regenerate as without them (taller than the
    // time, they are hidden while a reply streams and come back as it ends, and a bar growing
    // then moved every row under it: the reply's text, in a chat shorter than the view)
    height: bar.rowModel.showsUserGroup ? Math.max(implicitHeight, editButton.implicitHeight, regenerateButton.implicitHeight)
                                        : implicitHeight

    // The message's actions from the keyboard: the more menu of an answer, else a menu of the
    // buttons the bar shows, either at the message and on its first item; false: none to offer.
    function openActions() {
        if (moreButton.visible) {
            openMoreMenu(true)
            return true
        }
        if (!editButton.visible && !regenerateButton.visible)
            return false
        actionsMenuLoader.active = true
        actionsMenuLoader.item.popupFromKeys(bar, 0, bar.height)
        return true
    }
    // The answer's more menu under its ⋯; from the keys on its first item.
    function openMoreMenu(fromKeys) {
        moreMenuLoader.active = true
        const menu = moreMenuLoader.item
        if (fromKeys)
            menu.popupFromKeys(moreButton, 0, moreButton.height)
        else
            menu.popup(moreButton, 0, moreButton.height)
    }
    Loader {
        id: actionsMenuLoader
        // no place in the row: it holds a menu, which pops up at the bar
        visible: false
        active: false
        sourceComponent: KeysMenu {
            objectName: "messageActionsMenu"
            MenuEntry {
                objectName: "editItem"
                visible: editButton.visible
                height: visible ? implicitHeight : 0
                text: editButton.text
                onTriggered: editButton.clicked()
            }
            MenuEntry {
                objectName: "regenerateItem"
                visible: regenerateButton.visible
                height: visible ? implicitHeight : 0
                text: regenerateButton.text
                onTriggered: regenerateButton.clicked()
            }
        }
    }

    component Separator: Text {
        text: "•"
        font.pixelSize: 11
        color: bar.colors.secondary
        anchors.verticalCenter: parent.verticalCenter
    }

    Text {
        objectName: "timeText"
        text: bar.rowModel.timeText
        font.pixelSize: 11
        color: bar.colors.secondary
        anchors.verticalCenter: parent.verticalCenter
    }

    // The user's group.
    Separator { visible: editButton.visible }
    PlainTextButton {
        id: editButton
        objectName: "editButton"
        visible: bar.rowModel.showsUserGroup && bar.rowModel.canEdit
        symbol: "pencil"
        text: "编辑"
        color: bar.colors.blue
        anchors.verticalCenter: parent.verticalCenter
        onClicked: bar.rowModel.startEdit()
    }
    Separator { visible: regenerateButton.visible }
    PlainTextButton {
        id: regenerateButton
        objectName: "regenerateButton"
        visible: bar.rowModel.showsUserGroup && bar.rowModel.canRegenerate
        symbol: "arrow.clockwise"
        text: "重新生成"
        color: bar.colors.blue
        anchors.verticalCenter: parent.verticalCenter
        onClicked: bar.rowModel.requestRegenerate()
    }

    // The answer's group.
    Separator { visible: tokenButton.visible }
    PlainTextButton {
        id: tokenButton
        objectName: "tokenButton"
        visible: bar.rowModel.showsAnswerGroup && bar.rowModel.tokenCountLabel.length > 0
        text: bar.rowModel.tokenCountLabel
        color: bar.colors.blue
        anchors.verticalCenter: parent.verticalCenter
        onClicked: bar.rowModel.toggleTokenPopover()
        // popups are made when first asked for: every row has them, few rows open them
        Loader {
            active: bar.rowModel.showTokenPopover
            sourceComponent: TokenPopover {
                parent: tokenButton
                y: tokenButton.height
                rowModel: bar.rowModel
                colors: bar.colors
            }
        }
    }
    Separator { visible: reasoningButton.visible }
    PlainTextButton {
        id: reasoningButton
        objectName: "reasoningButton"
        visible: bar.rowModel.showsAnswerGroup && bar.rowModel.showsReasoningButton
        text: "深度思考"
        color: bar.colors.secondary
        anchors.verticalCenter: parent.verticalCenter
        onClicked: bar.rowModel.setReasoningModal(true)
    }
    Separator { visible: memoryButton.visible }
    PlainTextButton {
        id: memoryButton
        objectName: "memoryButton"
        visible: bar.rowModel.showsAnswerGroup && bar.rowModel.memoryCountLabel.length > 0
        symbol: "brain"
        text: bar.rowModel.memoryCountLabel
        color: bar.colors.blue
        anchors.verticalCenter: parent.verticalCenter
        onClicked: bar.rowModel.toggleMemoryPopover()
        Loader {
            active: bar.rowModel.showMemoryPopover
            sourceComponent: MemoryPopover {
                parent: memoryButton
                y: memoryButton.height
                rowModel: bar.rowModel
                colors: bar.colors
            }
        }
    }
    Separator { visible: moreButton.visible }
    PlainTextButton {
        id: moreButton
        objectName: "moreButton"
        visible: bar.rowModel.showsAnswerGroup
        symbol: "ellipsis"
        color: bar.colors.secondary
        help: "更多"
        anchors.verticalCenter: parent.verticalCenter
        onClicked: bar.openMoreMenu(visualFocus)
        Loader {
            id: moreMenuLoader
            active: false
            sourceComponent: KeysMenu {
                id: moreMenu
                objectName: "moreMenu"
                parent: moreButton
                Instantiator {
                    model: bar.rowModel.moreMenuItems
                    delegate: MenuEntry {
                        required property var modelData
                        objectName: modelData.kind === "item" ? "moreMenuItem_" + modelData.key : ""
                        divider: modelData.kind === "divider"
                        dividerLine: true
                        enabled: modelData.kind === "item"
                        text: divider ? "" : modelData.title
                        symbol: modelData.kind === "item" ? modelData.symbol : ""
                        symbolColor: bar.colors.primary
                        font.pixelSize: modelData.kind === "duration" ? 11 : 13
                        onTriggered: bar.rowModel.runMenuItem(modelData.key)
                    }
                    onObjectAdded: (index, object) => moreMenu.insertItem(index, object)
                    onObjectRemoved: (index, object) => moreMenu.removeItem(object)
                }
            }
        }
    }
}
