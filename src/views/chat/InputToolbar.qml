import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat
import Tegu.Views.Common

// The row under the input: attachments, model, tools, memory libraries and "更多" at the
// left, the send button at the right. The popovers open above their pills.
Item {
    id: root
    required property ChatScreen screen
    readonly property ChatToolbar toolbar: screen.toolbar
    property color cardColor: Qt.rgba(0.5, 0.5, 0.5, 0.05)
    implicitHeight: 30

    component MenuRow: AbstractButton {
        FocusRing { gap: -4 }
        property string label
        width: parent ? parent.width : 200
        leftPadding: 12; rightPadding: 12; topPadding: 8; bottomPadding: 8
        contentItem: Text { text: parent.label; textFormat: Text.PlainText; font.pixelSize: 13; color: palette.text }
    }

    // A pill's menu above it: rows before the list as its header, then a list that makes only
    // the rows in view (models and libraries can be many). It sizes to its rows up to the
    // room above the pill and scrolls within that. It takes the keys however it was opened:
    // Escape closes it, Up and Down walk its rows (rung inside the list, which clips), Return
    // presses one.
    component PillMenu: Popup {
        id: menu
        required property Item pill
        property alias listName: list.objectName
        property alias model: list.model
        property alias header: list.header
        property alias delegate: list.delegate
        // measured as the menu is made: it is made anew each time it opens
        readonly property real room: Math.min(520, pill.mapToItem(null, 0, 0).y - 12) - topPadding - bottomPadding
        parent: pill
        y: -height - 4
        padding: 0
        topPadding: 4; bottomPadding: 4
        focus: true
        contentItem: ListView {
            id: list
            focus: true
            // the list itself has the keyboard as the menu opens: no row is chosen before a key
            currentIndex: -1
            keyNavigationEnabled: false
            ListKeys { list: list }
            implicitHeight: Math.min(contentHeight, menu.room)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        }
    }

    Row {
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8

        AbstractButton {
            objectName: "attachmentButton"
            FocusRing {}
            width: 28; height: 28
            background: Rectangle { radius: 6; color: root.cardColor }
            contentItem: Item { SymbolImage { anchors.centerIn: parent; name: "plus"; size: 14; color: palette.placeholderText } }
            onClicked: root.screen.openAttachments()
        }

        ToolbarPill {
            id: modelPill
            objectName: "modelPill"
            symbol: "cpu"
            label: root.toolbar.modelPillText
            fill: root.cardColor
            onClicked: root.toolbar.toggleModelPicker()
            // each popover is made while open, not with the window
            Loader {
                active: root.toolbar.showModelPicker
                sourceComponent: PillMenu {
                    pill: modelPill
                    objectName: "modelPopover"
                    listName: "modelMenuList"
                    visible: root.toolbar.showModelPicker
                    onClosed: root.toolbar.showModelPicker = false
                    width: 200
                    header: Column {
                        width: 200
                        MenuRow { label: "选择模型"; onClicked: root.toolbar.clearModel() }
                        Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
                        MenuRow {
                            objectName: "openModelSettings"
                            visible: !root.toolbar.hasModels
                            label: "还没有模型，前往设置添加…"
                            onClicked: root.toolbar.openModelSettings()
                        }
                    }
                    model: root.toolbar.models
                    delegate: AbstractButton {
                        required property string modelId
                        required property string displayName
                        required property var capabilitySymbols
                        objectName: "modelRow_" + displayName
                        FocusRing { gap: -4 }
                        width: 200
                        leftPadding: 12; rightPadding: 12; topPadding: 8; bottomPadding: 8
                        onClicked: root.toolbar.chooseModel(modelId)
                        contentItem: Row {
                            spacing: 6
                            SymbolImage {
                                objectName: "currentModelMark"
                                anchors.verticalCenter: parent.verticalCenter
                                opacity: modelId === root.toolbar.currentModelId ? 1 : 0
                                name: "checkmark"; size: 12; color: palette.highlight
                            }
                            Text {
                                width: 200 - 24 - 18 - icons.width - 12
                                text: displayName; textFormat: Text.PlainText; font.pixelSize: 13
                                elide: Text.ElideRight; color: palette.text
                            }
                            Row {
                                id: icons
                                spacing: 4
                                anchors.verticalCenter: parent.verticalCenter
                                Repeater {
                                    model: capabilitySymbols
                                    delegate: SymbolImage {
                                        required property string modelData
                                        name: modelData
                                        size: modelData === "wrench.fill" || modelData === "lightbulb" ? 11 : 10
                                        color: palette.placeholderText
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        ToolbarPill {
            id: toolsPill
            objectName: "toolsPill"
            symbol: "wrench.and.screwdriver"
            label: root.toolbar.toolsPillText
            contentOpacity: root.toolbar.toolsPillOpacity
            fill: root.cardColor
            onClicked: root.toolbar.clickToolsPill()
            Loader {
                active: root.toolbar.showToolsPicker
                sourceComponent: Popup {
                    parent: toolsPill
                    objectName: "toolsPopover"
                    visible: root.toolbar.showToolsPicker
                    onClosed: root.toolbar.showToolsPicker = false
                    y: -height - 4
                    padding: 0
                    focus: true
                    contentItem: ToolPickerView { picker: root.screen.toolPicker; focus: true }
                }
            }
        }

        ToolbarPill {
            id: memoryPill
            objectName: "memoryPill"
            visible: root.toolbar.memoryMenuShown
            symbol: "books.vertical"
            label: root.toolbar.memoryPillText
            fill: root.cardColor
            onClicked: root.toolbar.toggleMemoryPicker()
            Loader {
                active: root.toolbar.showMemoryPicker
                sourceComponent: PillMenu {
                    pill: memoryPill
                    objectName: "memoryPopover"
                    listName: "memoryMenuList"
                    visible: root.toolbar.showMemoryPicker
                    onClosed: root.toolbar.showMemoryPicker = false
                    width: 250
                    header: Column {
                        width: 250
                        MenuRow { label: "清除选择"; onClicked: root.toolbar.clearMemoryLibraries() }
                        Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
                    }
                    // a tick changes its row in place: the menu stays where it is
                    model: KeyedRowModel { keyField: "id"; rows: root.toolbar.memoryRows }
                    delegate: AbstractButton {
                        required property var modelData
                        required property int index
                        objectName: "memoryRow_" + index
                        FocusRing { gap: -4 }
                        width: 250
                        leftPadding: 12; rightPadding: 12; topPadding: 8; bottomPadding: 8
                        onClicked: root.toolbar.toggleMemoryLibrary(modelData.id)
                        contentItem: Item {
                            implicitHeight: libText.implicitHeight
                            Text { id: libText; text: modelData.text; textFormat: Text.PlainText; color: palette.text }
                            SymbolImage {
                                objectName: "memoryCheck"
                                visible: modelData.checked
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                name: "checkmark"; size: 12; color: palette.highlight
                            }
                        }
                    }
                }
            }
        }

        ToolbarPill {
            id: morePill
            objectName: "statusMenuPill"
            label: "更多"
            fill: root.cardColor
            hoverEnabled: true
            ToolTip.visible: hovered
            ToolTip.text: "更多选项"
            onClicked: {
                statusMenuLoader.active = true
                const menu = statusMenuLoader.item
                menu.popup(0, -menu.implicitHeight - 4)
            }
            Loader {
                id: statusMenuLoader
                active: false
                sourceComponent: Menu {
                    id: statusMenu
                    objectName: "statusMenu"
                    parent: morePill
                    // A line longer than the menu (why an agent ended, say) wraps: it is read whole.
                    width: 320
                    Repeater {
                        model: root.screen.statusMenu.items
                        delegate: MenuEntry {
                            required property var modelData
                            text: modelData.divider ? "" : modelData.text
                            divider: modelData.divider
                            enabled: !modelData.divider && modelData.enabled
                            symbol: modelData.divider ? "" : modelData.symbol
                            symbolColor: modelData.tint === "green" ? "#34c759" : modelData.tint === "orange" ? "#ff9500" : "#808080"
                            // a line that only shows (the token use, the depth, the latency) in
                            // the views' secondary text: readable on the menu in both appearances
                            textColor: enabled ? palette.windowText : palette.placeholderText
                            onTriggered: modelData.action === "openFolder" ? root.screen.statusMenu.openFolder()
                                       : modelData.action === "clear" ? root.screen.statusMenu.clearMessages() : undefined
                        }
                    }
                }
            }
        }
    }

    AbstractButton {
        objectName: "sendButton"
        FocusRing {}
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 28; height: 28
        enabled: root.screen.sendButtonEnabled
        background: Rectangle {
            radius: 14
            color: parent.enabled ? palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.3)
        }
        contentItem: Item {
            SymbolImage {
                anchors.centerIn: parent
                name: root.screen.sendButtonSymbol
                size: 14; color: "white"
            }
        }
        onClicked: root.screen.sendOrStop()
    }

    Loader {
        active: root.toolbar.showToolUnsupportedAlert
        sourceComponent: Dialog {
            objectName: "toolUnsupportedAlert"
            visible: root.toolbar.showToolUnsupportedAlert
            onClosed: root.toolbar.showToolUnsupportedAlert = false
            parent: Overlay.overlay
            anchors.centerIn: parent
            modal: true
            title: "当前模型不支持工具调用"
            standardButtons: Dialog.Ok
            Label { text: "请先选择支持工具调用的模型，或在模型设置中启用“支持工具调用”。"; wrapMode: Text.Wrap; width: 320 }
        }
    }
    Loader {
        active: root.toolbar.showAgentModelAlert
        sourceComponent: Dialog {
            id: agentAlert
            objectName: "agentModelAlert"
            visible: root.toolbar.showAgentModelAlert
            onClosed: root.toolbar.showAgentModelAlert = false
            parent: Overlay.overlay
            anchors.centerIn: parent
            modal: true
            // the keyboard comes to the alert: Return is its 确定, Escape closes it
            focus: true
            closePolicy: Popup.CloseOnEscape
            title: "ACP 模型尚未正式支持"
            contentItem: Item {
                implicitWidth: 280
                focus: true
                Keys.onReturnPressed: agentAlert.accept()
                Keys.onEnterPressed: agentAlert.accept()
            }
            footer: DialogButtonBox {
                Button {
                    objectName: "agentModelAlertButton"
                    text: "确定"
                    DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                }
            }
        }
    }
}
