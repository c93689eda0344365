import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat
import Tegu.Views.Common

// The scrolling body of the chat: a faint placeholder while sessions switch, the greeting
// with its quick prompts for an empty session, else one row per shown message. Rows are
// made only near the visible area.
Item {
    id: root
    required property ChatScreen screen
    required property MessageListController list
    property Component rowDelegate
    property color cardColor: Qt.rgba(0.5, 0.5, 0.5, 0.05)

    Item {
        objectName: "switchingPlaceholder"
        anchors.fill: parent
        visible: root.list.switching
        Text {
            anchors.centerIn: parent
            text: "..."
            font.pixelSize: 13
            opacity: 0.2
            color: palette.placeholderText
        }
    }

    Item {
        objectName: "emptyState"
        anchors.fill: parent
        visible: !root.list.switching && !root.list.hasMessages
        Column {
            anchors.centerIn: parent
            spacing: 12
            Item { width: 1; height: 68 }
            Text { text: "Hi"; font.pixelSize: 18; color: palette.placeholderText }
            Text { text: "我有什么可以帮您？"; font.pixelSize: 24; color: palette.text }
            Item { width: 1; height: 10 }
            Row {
                spacing: 8
                Repeater {
                    model: root.list.quickPrompts
                    delegate: AbstractButton {
                        required property string modelData
                        required property int index
                        objectName: "quickPrompt_" + index
                        FocusRing { innerRadius: 20 }
                        leftPadding: 24; rightPadding: 24; topPadding: 12; bottomPadding: 12
                        background: Rectangle { radius: 20; color: root.cardColor }
                        contentItem: Text { text: modelData; font.pixelSize: 13; color: palette.placeholderText }
                        onClicked: root.list.sendQuickPrompt(modelData)
                    }
                }
            }
        }
    }

    ListView {
        id: view
        objectName: "messageList"
        anchors.fill: parent
        visible: !root.list.switching && root.list.hasMessages
        model: root.list.rows
        spacing: 16
        topMargin: 20
        bottomMargin: 20
        clip: true
        // No rows made ahead of the visible area: the list makes those piece by piece over
        // later frames, so they come in small and grow after the list has placed them, and
        // a row that grows pushes the rows after it away from where they were asked to be.
        // Rows made as they come into view are whole when made.
        // Rows are not reused: a reused row kept the place, popups and state of the message
        // it showed before.
        cacheBuffer: 0
        reuseItems: false
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOff }
        delegate: root.rowDelegate

        // True while the end of the newest message is in view: a growing answer, a card or
        // a resize keeps it there. A user who scrolled away is left where they are.
        property bool followEnd: true
        // where a request to scroll goes once the list can lay out (it is hidden while
        // sessions switch): a row, to the bottom edge (end) or into view from its top
        property int pendingRow: -1
        property bool pendingEnd: true

        // The end of the last row is in view (the margin below it counts as the end: the
        // list's own move to the end stops short of it).
        function atEnd() {
            return contentY + height >= originY + contentHeight - 1
        }
        function toEnd() {
            if (itemAtIndex(count - 1) === null) {
                // Far from the last row the list only guesses where it lies, from the rows it
                // has measured, and rows are made small and grow once laid out: a jump to a
                // guessed end lands short of it, and the rows it made push the last ones out
                // again. Far away, near the end first; close, a page on at a time, so that the
                // rows already made keep their measured heights; until the last row is made.
                const end = originY + contentHeight + bottomMargin - height
                contentY = end - contentY > 3 * height ? end - height : Math.min(end, contentY + height)
                if (itemAtIndex(count - 1) === null) {
                    Qt.callLater(keepEndNow)
                    return
                }
            }
            positionViewAtEnd()
            // and the margin below the last row
            contentY = Math.max(contentY, originY + contentHeight + bottomMargin - height)
        }
        // Not before the list has its height: laid out with none, a move makes every row
        // down to the one asked for (a whole long session at start-up).
        function canMove() {
            return visible && count > 0 && height > 0
        }
        // Whether the request could be carried out now.
        function apply() {
            if (!canMove())
                return false
            // Far from the row asked for: straight to it, making no row on the way. Else the
            // rows laid out at the present height first: a move from a stale layout makes
            // every row between the old place and the new one.
            if (pendingRow >= 0 && itemAtIndex(pendingRow) === null)
                positionViewAtIndex(pendingRow, pendingEnd ? ListView.End : ListView.Beginning)
            else
                forceLayout()
            if (pendingEnd && pendingRow >= count - 1) {
                toEnd()
                followEnd = true
            } else if (pendingRow >= 0) {
                positionViewAtIndex(pendingRow, pendingEnd ? ListView.End : ListView.Beginning)
                followEnd = atEnd()
            }
            return true
        }
        function request(row, end) {
            pendingRow = row
            pendingEnd = end
            apply()
            // rows laid out by this one may change the heights it went by: once more after them
            Qt.callLater(settle)
        }
        function settle() {
            if (pendingRow >= 0 && apply())
                pendingRow = -1
        }
        // A growing answer, a card or a resize moved the end: back to it once the layout of
        // this turn is done, and only when it is out of view. Moving to the end lays out rows
        // whose heights change the content's height again; the end itself stays put, so a
        // list already there is left alone and nothing runs in a circle.
        function keepEnd() {
            if (followEnd)
                Qt.callLater(keepEndNow)
        }
        function keepEndNow() {
            if (!followEnd || !canMove() || moving || atEnd())
                return
            toEnd()
        }
        // The user's own moves (a drag, a flick, the wheel) let go of the end, and take it up
        // again when they end there; the list's own moves change nothing. A move of the user
        // also drops a request of ours not yet settled.
        onMovementStarted: {
            followEnd = false
            pendingRow = -1
        }
        onMovementEnded: followEnd = atEnd()
        // the end is the origin plus the content's height; rows made or measured change either
        onContentHeightChanged: keepEnd()
        onOriginYChanged: keepEnd()
        // a request waits for the list's first height
        onHeightChanged: {
            if (pendingRow >= 0)
                request(pendingRow, pendingEnd)
            else
                keepEnd()
        }
        // shown again (a session switch ended, the tab came back): a request made meanwhile,
        // else the newest rows unless the user had scrolled away from them
        onVisibleChanged: {
            if (!visible)
                return
            if (pendingRow >= 0)
                request(pendingRow, pendingEnd)
            else if (followEnd)
                request(count - 1, true)
        }
        Component.onCompleted: request(count - 1, true)

        Connections {
            target: root.list
            function onScrollToRow(row) {
                if (row >= 0)
                    view.request(row, true)
            }
            function onRevealRow(row) {
                if (row >= 0)
                    view.request(row, false)
            }
        }
    }
}
