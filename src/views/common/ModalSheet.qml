import QtQuick
import QtQuick.Controls

// A modal sheet centred over the window, drawing its own title and buttons. A press outside
// leaves it open; Escape rejects it, also from a field inside it, as the sheet takes the
// keyboard when it opens: its first field has it, so that what is typed at once lands there;
// a sheet without fields holds it itself. A sheet cancels in its `rejected` handler and its
// 取消 calls reject(), so that both leave it the same way. Closed, it gives the keyboard back
// to the control that had it.
Dialog {
    id: sheet
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    header: null
    footer: null

    // the control that had the keyboard as the sheet opened (the button that opened it), and
    // whether it had it from the keyboard: it has it back when the sheet closes, rather than
    // the page
    property Item keysCameFrom: null
    property bool keysCameByTab: false
    function shownIn() { return Overlay.overlay ? Overlay.overlay.Window.window : null }
    onAboutToShow: {
        const window = shownIn()
        keysCameFrom = window ? window.activeFocusItem : null
        keysCameByTab = keysCameFrom !== null && keysCameFrom.visualFocus === true
    }
    onClosed: {
        const back = keysCameFrom
        keysCameFrom = null
        if (!back || !back.visible || !back.enabled || back.Window.window !== shownIn())
            return
        const reason = keysCameByTab ? Qt.TabFocusReason : Qt.OtherFocusReason
        // the window may have given it back already, though not as from the keyboard
        if (back.activeFocus && back.focusReason !== undefined)
            back.focusReason = reason
        else
            back.forceActiveFocus(reason)
    }

    // The button Return and Enter press: from a field of the sheet (the sheet's content hands
    // the keys to pressDefault()), when it can be pressed. A button with the keyboard is pressed
    // itself instead.
    property Item defaultButton: null
    function pressDefault() {
        const window = shownIn()
        const focused = window ? window.activeFocusItem : null
        if (focused instanceof AbstractButton && focused !== defaultButton) {
            if (focused.enabled)
                focused.clicked()
            return
        }
        if (defaultButton !== null && defaultButton.visible && defaultButton.enabled)
            defaultButton.clicked()
    }

    onOpened: {
        const field = firstField(contentItem)
        if (field)
            field.forceActiveFocus(Qt.PopupFocusReason)
        else if (!activeFocus)
            forceActiveFocus(Qt.PopupFocusReason)
    }

    // The first shown text field that takes typing, in the order the items were made.
    function firstField(item) {
        if (!item || !item.visible || !item.enabled)
            return null
        if ((item instanceof TextInput || item instanceof TextEdit) && !item.readOnly)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = firstField(item.children[i])
            if (found)
                return found
        }
        return null
    }
}
