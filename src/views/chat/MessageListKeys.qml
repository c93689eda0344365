import QtQuick
import Tegu.Views.Chat

// The message list's keyboard: the list is one Tab stop. Up and Down move the current message
// (a message, not a piece), PageUp and PageDown scroll by a view, Home and End go to the first
// and the newest message, Tab and Shift+Tab walk the current message's controls (the window's
// Tab handling asks the list's tabFrom) and then leave the list, Menu or Shift+F10 opens its
// actions. Nothing here runs but on a key or a focus change. The list keeps its place itself:
// this only asks it to (toEnd, holdRow, hold). An empty item of the list's content, never shown.
Item {
    id: keys
    visible: false
    required property ListView view
    required property MessageListController list

    // the list itself has the keyboard, not a control of a row (its own current item has it
    // for a moment: the list gives it the focus of its scope as it takes the keyboard)
    readonly property bool keysOnList: view.activeFocus && view.Window.activeFocusItem !== null
                                       && (view.Window.activeFocusItem === view
                                           || view.Window.activeFocusItem === view.currentItem)
    onKeysOnListChanged: {
        if (!keysOnList)
            return
        // once the focus has settled (a change of it now would read this binding again)
        if (view.Window.activeFocusItem === view.currentItem)
            Qt.callLater(keysToList)
        pickCurrent()
    }
    function keysToList() {
        if (view.currentItem !== null && view.Window.activeFocusItem === view.currentItem)
            view.currentItem.focus = false
    }
    Binding {
        target: keys.list
        property: "keyboardInList"
        value: keys.view.activeFocus
    }
    Binding {
        target: keys.list
        property: "keyboardOnList"
        value: keys.keysOnList
    }
    function pressed(event) {
        if (!view.canMove())
            return
        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && event.modifiers === Qt.ShiftModifier)) {
            event.accepted = openActions()
            return
        }
        if ((event.modifiers & ~Qt.KeypadModifier) !== Qt.NoModifier)
            return
        if (event.key === Qt.Key_Up || event.key === Qt.Key_Down)
            step(event.key === Qt.Key_Up)
        else if (event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown)
            page(event.key === Qt.Key_PageUp)
        else if (event.key === Qt.Key_Home)
            toMessage(view.count - 1, true)
        else if (event.key === Qt.Key_End)
            toMessage(0, false)
        else
            return
        event.accepted = true
    }

    // The keyboard on the list itself, from a control of a row too (the list, a focus scope,
    // would give it back to the control that had it).
    function takeKeyboard() {
        const item = view.Window.activeFocusItem
        if (item !== null && item !== view && view.activeFocus) {
            // the control and the scopes it lies in, each of which would take the keyboard back
            for (let at = item; at !== null && at !== view; at = at.parent)
                at.focus = false
        }
        view.forceActiveFocus()
    }
    // The row (a piece's item) holding `item`, `item` itself if it is one; null outside the list.
    function rowItemOf(item) {
        let row = item
        while (row !== null && row.parent !== view.contentItem)
            row = row.parent
        return row
    }
    // The index of a row the list has made (found where it lies: rows do not overlap); -1 none.
    function indexOfRow(row) {
        if (row === null || row.height <= 0)
            return -1
        const index = view.indexAt(row.x + row.width / 2, row.y + row.height / 2)
        return index >= 0 && view.itemAtIndex(index) === row ? index : -1
    }
    function messageOfRow(row) {
        return list.keyOfRow(list.firstRowOf(row))
    }
    // The current message as the keyboard comes to the list: the one it had while some of it
    // is in view, else the newest one in view.
    function pickCurrent() {
        // the rows in view run from `bottom` (the lowest index) to `top`
        const top = view.rowAtViewY(0, 8)
        const bottom = view.rowAtViewY(view.height - 1, -8)
        const first = list.rowOfKeyText(list.currentMessage)
        if (first >= 0 && bottom >= 0 && bottom <= first && top >= list.lastRowOf(first))
            return
        list.currentMessage = messageOfRow(bottom >= 0 ? bottom : 0)
    }
    // Up: the message above the current one, Down: the one below.
    function step(up) {
        let first = list.rowOfKeyText(list.currentMessage)
        if (first < 0) {
            pickCurrent()
            first = list.rowOfKeyText(list.currentMessage)
            if (first < 0)
                return
        }
        const to = up ? first + 1 : list.lastRowOf(first) - 1
        if (to >= 0 && to < view.count)
            toMessage(to, up)
        else
            toMessage(first, up)
    }
    // The message of row `row` made current and brought into view by the least move: whole
    // if it fits, else its top (going up) or its end with the action bar (going down). The
    // newest message going down is the end, which the list follows again.
    function toMessage(row, up) {
        const first = list.firstRowOf(row)
        const last = list.lastRowOf(row)
        if (first < 0)
            return
        list.currentMessage = list.keyOfRow(first)
        takeKeyboard()
        if (last === 0 && !up) {
            view.toEnd()
            return
        }
        // no pin to the end while the row is made and measured
        view.followEnd = false
        view.letGo()
        const shown = up ? first : last
        view.positionViewAtIndex(shown, ListView.Contain)
        const item = view.itemAtIndex(shown)
        if (item === null) {
            view.hold()
            return
        }
        const top = item.y - view.contentY
        const bottom = top + item.height
        const low = view.topMargin
        const high = view.height - 20
        let by = 0
        if (bottom - top <= high - low) {
            if (top < low)
                by = top - low
            else if (bottom > high)
                by = bottom - high
        } else {
            by = up ? top - low : bottom - high
        }
        view.moveFor(shown, by)
    }
    // About a view up or down, a little of what was in view kept; the current message is one
    // at the edge the list moved to: up, the one at the top; down, the lowest one whose top is
    // in view (a message whose top is below the bottom edge is not read yet), else the one
    // that fills the view.
    function page(up) {
        takeKeyboard()
        const by = Math.max(view.height - 60, view.height / 2)
        view.followEnd = false
        view.letGo()
        const end = view.endY()
        view.contentY = Math.max(view.startY(), Math.min(end, view.contentY + (up ? -by : by)))
        // the rows of the new place made now, to be held and chosen from
        view.forceLayout()
        if (view.contentY < view.startY())
            view.contentY = view.startY()
        const row = up ? view.rowAtViewY(0, 8) : lowestTopInView()
        if (row >= 0)
            list.currentMessage = messageOfRow(row)
        if (view.atEnd())
            view.toEnd()
        else
            view.hold()
    }
    // The first row of the lowest message whose top lies in the view with a line of it below
    // (the rows in view run up from the bottom edge: the lowest index first), else the row at
    // the bottom edge; -1 none.
    function lowestTopInView() {
        const bottom = view.rowAtViewY(view.height - 1, -8)
        if (bottom < 0)
            return -1
        for (let r = bottom; r < view.count; ++r) {
            const item = view.itemAtIndex(r)
            if (item === null)
                break
            const top = item.y - view.contentY
            if (top + item.height < 0)
                break // above the view
            if (list.firstRowOf(r) === r && top >= 0 && top <= view.height - 24)
                return r
        }
        return bottom
    }
    // The current message's actions (its menu), from its last piece, which has the action bar.
    function openActions() {
        const first = list.rowOfKeyText(list.currentMessage)
        if (first < 0)
            return false
        let item = view.itemAtIndex(list.lastRowOf(first))
        if (item === null) {
            toMessage(first, false)
            item = view.itemAtIndex(list.lastRowOf(first))
        }
        return item !== null && typeof item.openActions === "function" && item.openActions()
    }
    // The control after `item` among the current message's (before it, going back), from
    // the list itself the first; null: the keyboard leaves the list. Going back, the list itself
    // comes before the message's first control, and from the list the keyboard leaves at once:
    // a long answer's controls are not walked backwards from its foot to go past it. The pieces
    // are walked from the one holding `item`, from the top piece down (from the bottom one
    // up); a piece not made is made and brought into view when it may hold a control: the
    // message's head and foot for their buttons, a middle piece for its code blocks' buttons
    // and its links. A middle piece without either is passed over unmade: making each of a
    // long answer's pieces on one key would cost the whole answer.
    function tabFrom(item, back) {
        // the keyboard fallen on the list from a row made again, its control not given it back
        // yet: on from that control's place in the row made anew
        if ((item === view || item === view.currentItem) && (regaining || placeLost())) {
            const control = regainedControl()
            regaining = false
            if (control !== null)
                item = control
        }
        // the piece holding the control (none: the list itself, or a row's own item)
        const row = rowItemOf(item)
        const from = row !== item ? indexOfRow(row) : -1
        if (back && from < 0)
            return null
        // from a control of a row (reached by a click): its message is the current one
        if (from >= 0)
            list.currentMessage = messageOfRow(from)
        if (list.rowOfKeyText(list.currentMessage) < 0)
            pickCurrent()
        const first = list.rowOfKeyText(list.currentMessage)
        if (first < 0)
            return null
        const last = list.lastRowOf(first)
        // the top piece has the highest row
        const by = back ? 1 : -1
        for (let r = from >= 0 ? from : first; r <= first && r >= last; r += by) {
            let piece = view.itemAtIndex(r)
            if (piece === null && (r === first || r === last || list.pieceMayHoldControls(r)))
                piece = makePiece(r)
            if (piece === null)
                continue
            const stops = stopsOf(piece)
            const at = r === from ? stops.indexOf(item) : -1
            const next = at >= 0 ? at + (back ? -1 : 1) : (back ? stops.length - 1 : 0)
            if (next >= 0 && next < stops.length)
                return stops[next]
        }
        if (!back)
            return null
        // back past the first control: the list itself, where the walk began
        takeKeyboard()
        return view
    }
    // A code block in parts opened or closed from the keyboard: its rows are made again, and the
    // keyboard, which was on its fold control, goes on on that control, in the part that holds it
    // now (the first while folded, the last while open), once the rows are made and that part is
    // drawn again (`key`: the row where the block begins). The next press folds again.
    property string codeBlockKey: ""
    property int codeBlockFrames: 0
    function toCodeBlock(key) {
        codeBlockKey = key
        codeBlockFrames = 0
    }
    Connections {
        target: keys.view.Window.window
        enabled: keys.codeBlockKey !== ""
        function onAfterAnimating() {
            // given up after some frames: the block is gone (its message changed)
            if (++keys.codeBlockFrames > 60 || keys.focusCodeBlock())
                keys.codeBlockKey = ""
        }
    }
    function focusCodeBlock() {
        const first = list.rowOfKeyText(codeBlockKey)
        const row = list.rowOfKeyText(list.codeBlockFoldKey(codeBlockKey))
        if (first < 0 || row < 0)
            return true
        // the block's first part is its piece's last block, its last part its piece's first
        const foldOf = (piece) => {
            const stops = piece === null ? [] : stopsOf(piece).filter((stop) => stop.objectName === "expandButton")
            return stops.length === 0 ? null : stops[row === first ? stops.length - 1 : 0]
        }
        let fold = foldOf(view.itemAtIndex(row) ?? makePiece(row))
        if (fold === null)
            return false
        // in view, and its row the one held (not the block's first, which the list held as the
        // block was opened or folded), before it takes the keyboard: a move made after it may
        // make its row again, and the keyboard would go with the row it had
        view.moveFor(row, byToShow(fold))
        fold = foldOf(view.itemAtIndex(row))
        if (fold === null)
            return false
        fold.forceActiveFocus(Qt.TabFocusReason)
        return true
    }
    // A control that keeps the keyboard and moves (a code block's fold control, at the block's
    // end as the block opens or folds): brought into view once its row is laid out again.
    property Item movedControl: null
    property int movedFrames: 0
    function showControlLater(item) {
        movedControl = item
        movedFrames = 0
    }
    Connections {
        target: keys.view.Window.window
        enabled: keys.movedControl !== null
        // once the frame has laid the rows out, over the frames its row takes to be laid out again
        function onAfterAnimating() {
            Qt.callLater(keys.showMovedControl)
        }
    }
    function showMovedControl() {
        const item = movedControl
        if (item === null)
            return
        if (++movedFrames > 30 || !item.activeFocus)
            movedControl = null
        else
            showControl(item)
    }
    // A piece not made, made where it lies and held there; the control it gives the
    // keyboard to is then brought into view by the least move (below).
    function makePiece(row) {
        view.followEnd = false
        view.letGo()
        view.positionViewAtIndex(row, ListView.Contain)
        view.moveFor(row, 0)
        return view.itemAtIndex(row)
    }
    // The piece's controls that take the keyboard, in the order drawn: the head's side buttons
    // beside the bubble's top first, then the others as the row lays them out, down the piece
    // (the items' own order puts the side buttons after all that the bubble holds).
    function stopsOf(piece) {
        const stops = []
        collectStops(piece, stops)
        const side = stops.filter((stop) => inSideControls(stop, piece))
        return side.concat(stops.filter((stop) => side.indexOf(stop) < 0))
    }
    function inSideControls(item, piece) {
        for (let at = item; at !== null && at !== piece; at = at.parent) {
            if (at.objectName === "sideControls")
                return true
        }
        return false
    }
    // the shown controls that take the keyboard in the item, in the window's tab order
    function collectStops(item, out) {
        for (let i = 0; i < item.children.length; ++i) {
            const child = item.children[i]
            if (!child.visible || !child.enabled)
                continue
            if (child.activeFocusOnTab)
                out.push(child)
            collectStops(child, out)
        }
    }

    // The control of a row that has the keyboard: its row, the row's key and the control's place
    // among the row's controls. A row made again while the keyboard is on one of its controls
    // (its message changed, the list laid out anew) takes the keyboard from it; the list gives it
    // to the control at that place in the row made anew, and a key pressed meanwhile goes on
    // from there: left to the window, the keyboard went to the input, and the keys typed in
    // between walked the message's controls again from its first.
    property Item keptControl: null
    property Item keptRow: null
    property string keptKey: ""
    property int keptStop: -1
    property bool regaining: false
    property int regainFrames: 0
    function keepPlaceOf(item) {
        const row = rowItemOf(item)
        const index = row !== null && row !== item ? indexOfRow(row) : -1
        if (index < 0)
            return
        keptControl = item
        keptRow = row
        keptKey = list.keyOfRow(index)
        keptStop = stopsOf(row).indexOf(item)
        regaining = false
    }
    // The kept control went with its row, and its message still has a row.
    function placeLost() {
        // a block in parts opened or folded from the keyboard: its fold control has it back
        if (codeBlockKey !== "")
            return false
        const controlGone = keptControl === null || rowItemOf(keptControl) === null
        const rowGone = keptRow === null || keptRow.parent !== view.contentItem
        return controlGone && rowGone && keptKey !== "" && keptStop >= 0 && list.rowOfKeyText(keptKey) >= 0
    }
    // The keyboard on the list now, from a control whose row went: it goes back to the control at
    // the same place in the row made anew (false: it was not such a control). Asked by the
    // window too, which else sends the keyboard to the input.
    function keepsKeyboard() {
        if (!placeLost()) {
            // put on the list on purpose (Escape, an arrow): Tab starts again from the message's
            // first control
            const focused = view.Window.activeFocusItem
            if (focused === view || focused === view.currentItem)
                keptKey = ""
            return false
        }
        regaining = true
        regainFrames = 0
        Qt.callLater(regain)
        return true
    }
    // The control at the kept place in the kept row, made where it lies if need be; null: none.
    function regainedControl() {
        const row = list.rowOfKeyText(keptKey)
        if (row < 0)
            return null
        const piece = view.itemAtIndex(row) ?? makePiece(row)
        const stops = piece === null ? [] : stopsOf(piece)
        return keptStop < stops.length ? stops[keptStop] : null
    }
    // Gives the keyboard back, while nothing else took it; false: the row is not made yet.
    function regain() {
        if (!regaining)
            return true
        const focused = view.Window.activeFocusItem
        if (focused !== view && focused !== view.currentItem) {
            regaining = false
            return true
        }
        const row = list.rowOfKeyText(keptKey)
        if (row >= 0 && view.itemAtIndex(row) === null)
            return false
        const control = regainedControl()
        regaining = false
        if (control !== null)
            control.forceActiveFocus(Qt.TabFocusReason)
        return true
    }
    Connections {
        target: keys.view.Window.window
        enabled: keys.regaining
        function onAfterAnimating() {
            // given up after some frames: the row is not made again (its message went)
            if (++keys.regainFrames > 60 || keys.regain())
                keys.regaining = false
        }
    }

    // The keyboard went into a control of a row out of view (Tab over the current message's
    // controls): the list brings that control into view.
    Connections {
        target: keys.view.Window.window
        function onActiveFocusItemChanged() {
            const item = keys.view.Window.window ? keys.view.Window.window.activeFocusItem : null
            // the list's own current item, given the keyboard as the list made it again (a
            // streamed answer's rows are made again as it grows): the keyboard back on the list,
            // and the view not moved to that row
            // on the list from a control of a row: its row may be going (made again), which is
            // known once the list has let go of it
            if (item !== null && (item === keys.view || item === keys.view.currentItem) && keys.keptKey !== "")
                Qt.callLater(keys.keepsKeyboard)
            if (item !== null && item === keys.view.currentItem)
                Qt.callLater(keys.keysToList)
            else if (item) {
                keys.keepPlaceOf(item)
                keys.showControl(item)
                // out of the list: no place of it kept
                if (item !== keys.view && keys.rowItemOf(item) === null)
                    keys.keptKey = ""
            }
        }
    }
    // How far the view moves to show the item whole (0: it is in view), by the least move.
    function byToShow(item) {
        const r = item.mapToItem(view, 0, 0, item.width, item.height)
        if (r.y < 0)
            return r.y - view.topMargin
        if (r.y + r.height > view.height)
            return Math.min(r.y + r.height - view.height + view.bottomMargin, r.y - view.topMargin)
        return 0
    }
    // The control with the keyboard, in a row out of view, brought into view by the least move.
    function showControl(item) {
        if (!view.visible)
            return
        // the row holding the control
        const row = keys.rowItemOf(item)
        if (row === null || row === item)
            return
        const by = byToShow(item)
        if (by === 0)
            return
        // the least move, then the end followed or the row held (a row the list does not
        // count as made, on its way out, is moved to, not held)
        view.moveFor(keys.indexOfRow(row), by)
    }
}
