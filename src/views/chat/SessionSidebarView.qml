import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat
import Tegu.Views.Common

// The session list at the left of the chat tab: agents, search and new chat above the
// sessions (pinned first); a row's menu opens with the secondary button.
Rectangle {
    id: root
    required property SessionSidebar sidebar
    objectName: "sessionSidebar"
    width: 160
    color: sidebar.backgroundColor
    readonly property color accent: palette.highlight

    component HeaderButton: AbstractButton {
        FocusRing {}
        property string symbol
        property string help
        width: 16
        height: 16
        hoverEnabled: true
        opacity: enabled ? 1 : 0.4
        ToolTip.visible: hovered && help.length > 0
        ToolTip.text: help
        contentItem: SymbolImage { name: parent.symbol; color: root.accent; size: 12 }
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }

    Column {
        anchors.fill: parent
        Item {
            id: header
            objectName: "sidebarHeader"
            width: parent.width
            height: 44 // and the list's top margin
            Row {
                objectName: "headerButtons"
                // regular: at the left; compact: at the right
                x: root.sidebar.compact ? parent.width - width - 16 : 16
                y: 16
                spacing: 8
                // the hover is taken around the button, which takes none while disabled
                Item {
                    width: 16
                    height: 16
                    ToolTip.visible: agentHover.hovered
                    ToolTip.text: root.sidebar.agentButtonHelp
                    HoverHandler { id: agentHover }
                    HeaderButton {
                        objectName: "agentButton"
                        symbol: "person.crop.rectangle.stack"
                        enabled: root.sidebar.agentSelectorAvailable
                        onClicked: root.sidebar.openAgentSelector()
                    }
                }
                HeaderButton {
                    objectName: "searchButton"
                    symbol: "magnifyingglass"; help: "搜索聊天"
                    onClicked: root.sidebar.openSearch()
                }
                HeaderButton {
                    objectName: "newChatButton"
                    symbol: "plus"; help: "创建新聊天"
                    onClicked: root.sidebar.newChat()
                }
            }
        }

        ListView {
            id: list
            objectName: "sessionList"
            width: parent.width
            height: parent.height - header.height - (root.sidebar.compact ? 50 : 0)
            // room inside the clip for a row's ring
            topMargin: 4
            leftMargin: 8
            rightMargin: 8
            bottomMargin: 8
            spacing: 4
            clip: true
            model: root.sidebar.sessions
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            // Tab walks the rows top to bottom, a new session's row at the top first
            RowTabOrder { rows: list.contentItem }
            // Shift+Tab into the list from the chat lands on the current session's row, not on
            // the last row made; a row out of view (or not made) is brought to the middle, its
            // ring inside the clip
            function enteredBack() {
                const at = root.sidebar.sessions.currentRow()
                if (at < 0)
                    return null
                const row = list.itemAtIndex(at)
                const ring = 4
                if (row === null || row.y - ring < list.contentY || row.y + row.height + ring > list.contentY + list.height)
                    list.positionViewAtIndex(at, ListView.Center)
                return list.itemAtIndex(at)
            }
            // Up and Down walk the rows with their ring, Return chooses one as Space does
            ListKeys { list: list }
            keyNavigationEnabled: false
            delegate: AbstractButton {
                id: row
                required property string sessionId
                required property string title
                required property bool isPinned
                required property bool isCurrent
                objectName: "sessionRow_" + index
                required property int index
                FocusRing {}
                width: list.width - 16
                leftPadding: 12
                rightPadding: 12
                topPadding: 8
                bottomPadding: 8
                background: Rectangle {
                    radius: 6
                    color: row.isCurrent ? Qt.alpha(root.accent, 0.1) : "transparent"
                }
                contentItem: Row {
                    spacing: 4
                    SymbolImage {
                        visible: row.isPinned
                        name: "pin.fill"; color: root.accent; size: 11
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        width: row.availableWidth - (row.isPinned ? 15 : 0)
                        text: row.title
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: palette.text
                    }
                }
                HoverHandler { cursorShape: Qt.PointingHandCursor }
                onClicked: root.sidebar.selectSession(sessionId)
                function openMenu(fromKeys) {
                    menuLoader.active = true
                    const menu = menuLoader.item
                    menu.sessionId = row.sessionId
                    menu.items = root.sidebar.contextMenu(row.sessionId)
                    // from the keyboard: under the row, its first item with the keyboard
                    if (fromKeys) {
                        menu.popupFromKeys(row, 12, row.height)
                    } else {
                        menu.popup()
                    }
                }
                TapHandler {
                    acceptedButtons: Qt.RightButton
                    onTapped: row.openMenu(false)
                }
                // the menu key, and Shift+F10 where there is none
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && event.modifiers === Qt.ShiftModifier)) {
                        row.openMenu(true)
                        event.accepted = true
                    }
                }
            }
        }
    }

    // made at the first right click
    Loader {
        id: menuLoader
        active: false
        sourceComponent: KeysMenu {
            id: menu
            objectName: "sessionMenu"
            property string sessionId
            property var items: []
            Repeater {
                model: menu.items
                delegate: MenuEntry {
                    required property var modelData
                    objectName: modelData.divider ? "" : "sessionMenuItem_" + modelData.action
                    text: modelData.divider ? "" : modelData.title
                    divider: modelData.divider
                    symbol: modelData.divider ? "" : modelData.symbol
                    symbolColor: "#808080"
                    onTriggered: root.sidebar.trigger(modelData.action, menu.sessionId)
                }
            }
        }
    }
}
