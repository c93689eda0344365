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

    // The newest message is row 0 and the list is laid out from the bottom: the end of the
    // chat is the list's origin. A new row, a growing answer or a row measured once it is
    // made push the older rows up, and a list at its end stays there with no script; the
    // newest row is reached by its index, which is always exact.
    ListView {
        id: view
        objectName: "messageList"
        anchors.fill: parent
        visible: !root.list.switching && root.list.hasMessages
        model: root.list.rows
        verticalLayoutDirection: ListView.BottomToTop
        spacing: 16
        topMargin: 20
        bottomMargin: 20
        clip: true
        // No rows made ahead of the visible area: the list makes those piece by piece over
        // later frames, and a row still being made was laid out at the list's side. Rows
        // made as they come into view are whole when made (a long answer parsed on the pool
        // grows once parsed, pushing the rows above it up, away from the end).
        cacheBuffer: 0
        // Rows are not reused: a reused row kept the place, popups and state of the message
        // it showed before.
        reuseItems: false
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOff }
        delegate: root.rowDelegate

        // The end is in view: the list stays there while rows grow. Else the row the user
        // reads is held where it is: rows below it that grow or are measured would push it up.
        property bool followEnd: true
        // the row held while the user reads above the end, and where its top was in the view;
        // held by its item, as rows added below it (a streamed answer's new piece) renumber it,
        // and by its key, as the list lets go of an item pushed out of view when it lays out
        // rows added (a code block opened) after this has held it for the frame
        property Item anchorItem: null
        property string anchorKey: ""
        property real anchorTop: 0
        // the row under it and where that row's top lies from the held row's: held in its
        // stead should the list let go of the held row
        property Item underItem: null
        property real underOffset: 0
        // a move asked for while the list could not lay out (hidden while sessions switch,
        // or with no height yet): a row to the bottom edge (end) or to the top
        property int pendingRow: -1
        property bool pendingEnd: true

        // The bottom of the newest row is in view (the margin below it counts as the end). Only
        // a newest row made counts: the list's content height is an estimate from the rows it
        // has made, and a view of the first rows alone may take the estimated end for in view.
        function atEnd() {
            const last = itemAtIndex(0)
            return last !== null && contentY + height >= last.y + last.height - 1
        }
        function canMove() {
            return visible && count > 0 && height > 0
        }
        // the contentY of the list's end (the newest row's bottom margin at the bottom edge)
        // and of its start
        function endY() {
            return originY + contentHeight + bottomMargin - height
        }
        function startY() {
            return originY - topMargin
        }
        // lets go of the held row
        function letGo() {
            anchorItem = null
            underItem = null
            anchorKey = ""
        }
        // The newest row's bottom, and the margin under it, at the bottom edge. The list's
        // beginning is that row's bottom wherever the list is, so nothing on the way is made.
        function toEnd() {
            positionViewAtBeginning()
            followEnd = true
            letGo()
            pinEnd()
        }
        // The list keeps its end by itself while the newest row fits in the view; one taller
        // grows past the bottom edge, and is put back by this one assignment.
        function pinEnd() {
            // The newest row not made (rows added under those in view, the rest of a long answer
            // at its end): the end the list estimates moves with every row it makes and
            // measures, and a list put there made row after row on its way. Its index is exact.
            if (itemAtIndex(0) === null)
                positionViewAtBeginning()
            const end = endY()
            if (Math.abs(contentY - end) >= 0.5)
                contentY = end
        }
        // The row to the top of the view, from where it is read on: it is the row held, so
        // that the rows made around it once it is reached do not move it away.
        function toRow(row) {
            positionViewAtIndex(row, ListView.Contain)
            holdRow(row, topMargin)
        }
        // Holds this row with its top at `top` in the view (not past either end of the list).
        // Every move ends here or at the end: the wheel's, a key's, a search hit's. A move far
        // from the rows made lays rows out where the list estimates they lie, and may leave the
        // row under an empty band (the rows above it never made) or over one (the rows below),
        // a state the list does not mend by itself: asked to lay that row out where it is, it
        // makes nothing more. From the end, whose place is exact, the list is put at that row
        // again (a view of rows made each way) before it holds it.
        function holdRow(row, top) {
            followEnd = false
            let item = itemAtIndex(row)
            if (item !== null && banded(row, item)) {
                positionViewAtBeginning()
                positionViewAtIndex(row, ListView.Beginning)
                item = itemAtIndex(row)
            }
            anchorItem = item
            anchorKey = root.list.keyOfRow(row)
            anchorTop = top
            underItem = item !== null && row > 0 ? itemAtIndex(row - 1) : null
            keepHeld()
        }
        // An empty band in view next to the row where the list has rows.
        function banded(row, item) {
            const top = item.y - contentY
            const above = row + 1 < count ? itemAtIndex(row + 1) : null
            const below = row > 0 ? itemAtIndex(row - 1) : null
            const gapAbove = row + 1 < count && top > topMargin + spacing + 1
                             && (above === null || above.y + above.height + spacing + 1 < item.y)
            const gapBelow = row > 0 && top + item.height + spacing < height
                             && (below === null || below.y > item.y + item.height + spacing + 1)
            return gapAbove || gapBelow
        }
        // The one rule after a move made for the keyboard (a message made current, a control
        // brought into view, the keyboard handed to a control): the view moved by `by`, then at
        // the end it follows the end, else the row is held where it now is. Where the user is
        // decides, not where the row's top is.
        function moveFor(row, by) {
            const item = itemAtIndex(row)
            letGo()
            followEnd = false
            contentY = Math.max(startY(), Math.min(endY(), contentY + by))
            if (atEnd())
                toEnd()
            else if (item !== null)
                holdRow(row, item.y - contentY)
            else
                hold()
        }
        function request(row, end) {
            pendingRow = row
            pendingEnd = end
            if (!canMove())
                return
            pendingRow = -1
            if (row === 0)
                toEnd()
            else if (end) {
                positionViewAtIndex(row, ListView.Beginning)
                const item = itemAtIndex(row)
                if (item !== null)
                    holdRow(row, item.y - contentY)
            } else
                toRow(row)
        }
        // Takes the row at the top of the view as the one to hold.
        function hold() {
            letGo()
            if (followEnd)
                return
            // the first row met from the top of the view down
            const row = rowAtViewY(1, 8)
            const item = row < 0 ? null : itemAtIndex(row)
            if (item === null)
                return
            // under an empty band: that row to the top
            const top = item.y - contentY
            holdRow(row, row + 1 < count && top > topMargin + spacing + 1 ? topMargin : top)
        }
        // Puts the held row back where it was, if anything below it moved it.
        function keepHeld() {
            if (followEnd || anchorKey === "" || moving)
                return
            let item = anchorItem
            if (item === null) {
                // let go of by the list: made again where it is now
                const row = root.list.rowOfKeyText(anchorKey)
                if (row < 0) {
                    anchorKey = ""
                    return
                }
                // Pushed out of view by a row below it that grew: the row that was under it, still
                // made and still under it (the held row not made anew in other rows, as a code
                // block opened makes its message's), is held in its stead where it lay. Made
                // again instead, the row would be laid out from an estimate for a frame, and the
                // view drawn that frame away from it.
                const under = underItem
                const at = under === null ? -1 : indexAt(under.x + under.width / 2, under.y + under.height / 2)
                if (at >= 0 && at + 1 === row && itemAtIndex(at) === under) {
                    anchorItem = under
                    anchorKey = root.list.keyOfRow(at)
                    anchorTop += underOffset
                    underItem = at > 0 ? itemAtIndex(at - 1) : null
                    keepHeld()
                    return
                }
                positionViewAtIndex(row, ListView.Beginning)
                item = itemAtIndex(row)
                if (item === null)
                    return
                anchorItem = item
                underItem = row > 0 ? itemAtIndex(row - 1) : null
            }
            if (underItem !== null)
                underOffset = underItem.y - item.y
            const end = endY()
            const target = Math.max(Math.min(item.y - anchorTop, end), startY())
            if (Math.abs(contentY - target) >= 0.5)
                contentY = target
        }
        // The user's own moves (a drag, a flick, the wheel) let go of the end, and take it up
        // again when they end there; a move of the user also drops a request not yet carried out.
        onMovementStarted: {
            followEnd = false
            letGo()
            pendingRow = -1
        }
        // A wheel's click (angle units, no pixels) is a step carried out at once, the row then
        // at the top held (or the end followed, reached): the list's own answer to it, a flick
        // of a few hundred milliseconds, runs while rows below grow, and a streamed answer
        // growing at the end carried the content with it, the wrong way. (The wheel comes here
        // from the area over the list; a touchpad's scroll, in pixels, is the list's own.)
        function wheelStep(by) {
            pendingRow = -1
            followEnd = false
            letGo()
            contentY = Math.max(startY(), Math.min(endY(), contentY - by))
            if (atEnd())
                toEnd()
            else
                hold()
        }
        onMovementEnded: {
            if (atEnd())
                toEnd()
            else
                hold()
        }
        // A row grew or was measured: the end, or the held row, where it was, once the list
        // has laid its rows out for the frame and before it is drawn (a row's change is laid
        // out when the frame is prepared: its place read at the change itself is the old one).
        // Neither makes or measures a row: each is one comparison and at most one move, and
        // runs only on frames, which an idle window does not draw. (Items are compared with
        // null: the compiled form of `!item` read a null item's place.)
        // the end also at once: a row that grew is never drawn past the bottom edge, however
        // late the next frame comes
        onContentHeightChanged: {
            fitShort()
            if (followEnd && !moving && canMove())
                pinEnd()
        }
        // A chat shorter than the view is read from the top: the room under it is margin. Set,
        // not bound: a new margin lays the rows out again, which reports the content height.
        function fitShort() {
            // measured only with every row made: an estimate may be far short of the real height
            const whole = count > 0 && itemAtIndex(0) !== null && itemAtIndex(count - 1) !== null
            const margin = whole ? Math.max(20, height - contentHeight - topMargin) : 20
            if (Math.abs(bottomMargin - margin) >= 0.5)
                bottomMargin = margin
        }
        Connections {
            target: view.Window.window
            enabled: view.visible && !view.moving && (view.followEnd || view.anchorKey !== "")
            function onAfterAnimating() {
                if (view.followEnd)
                    view.pinEnd()
                else
                    view.keepHeld()
            }
        }
        // a resize (the window, the input growing by a line) moves the bottom edge: the end
        // or the held row is kept in view
        onHeightChanged: {
            fitShort()
            if (pendingRow >= 0)
                request(pendingRow, pendingEnd)
            else if (followEnd && canMove())
                toEnd()
            else
                keepHeld()
        }
        onVisibleChanged: {
            if (visible && pendingRow >= 0)
                request(pendingRow, pendingEnd)
        }
        Component.onCompleted: request(0, true)

        // The keyboard (its own file): the list is one Tab stop, which the window's Tab handling
        // asks for the control after a control of the current message.
        activeFocusOnTab: true
        keyNavigationEnabled: false
        Keys.onPressed: (event) => keys.pressed(event)
        function tabFrom(item, back) {
            return keys.tabFrom(item, back)
        }
        function keepsKeyboard() {
            return keys.keepsKeyboard()
        }
        function keyboardToCodeBlock(key) {
            keys.toCodeBlock(key)
        }
        function showControlLater(item) {
            keys.showControlLater(item)
        }
        MessageListKeys {
            id: keys
            view: view
            list: root.list
        }
        // The row nearest to `y` in the view, looking from there by `by` (the spacing between
        // rows is empty); -1 none.
        function rowAtViewY(y, by) {
            for (let dy = y; dy >= 0 && dy < height; dy += by) {
                const row = indexAt(width / 2, contentY + dy)
                if (row >= 0)
                    return row
            }
            return -1
        }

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
            // a click opened or closed a code block there: the place clicked stays, at the end too
            function onKeepRow(row) {
                const item = view.canMove() ? view.itemAtIndex(row) : null
                if (item !== null)
                    view.holdRow(row, item.y - view.contentY)
            }
        }
    }

    // The wheel over the list, before the list and its rows (see wheelStep); a sideways one over a
    // table or code block wider than its bubble moves that block (every part of one drawn in
    // parts); anything else goes on.
    MouseArea {
        anchors.fill: view
        visible: view.visible
        acceptedButtons: Qt.NoButton
        // the block's sideways wheel (a SidewaysWheel) at this point of the list; null: none
        function sidewaysAt(x, y) {
            let item = view.contentItem
            let p = mapToItem(item, x, y)
            while (item !== null) {
                if (typeof item.takeSidewaysWheel === "function")
                    return item
                const child = item.childAt(p.x, p.y)
                if (child !== null)
                    p = item.mapToItem(child, p.x, p.y)
                item = child
            }
            return null
        }
        onWheel: (wheel) => {
            const block = view.canMove() ? sidewaysAt(wheel.x, wheel.y) : null
            if (block !== null && block.takeSidewaysWheel(wheel)) {
                wheel.accepted = true
                return
            }
            wheel.accepted = wheel.pixelDelta.y === 0 && wheel.angleDelta.y !== 0 && wheel.angleDelta.x === 0
                             && wheel.modifiers === Qt.NoModifier && view.canMove()
            if (wheel.accepted)
                view.wheelStep(wheel.angleDelta.y / 120 * 72)
        }
    }
}
