import QtQuick
import QtQuick.Controls

// A modal sheet centred over the window, drawing its own title and buttons. A press outside
// leaves it open; Escape rejects it, also from a field inside it, as the sheet takes the
// keyboard when it opens: its first field has it, so that what is typed at once lands there;
// a sheet without fields holds it itself. A sheet cancels in its `rejected` handler and its
// 取消 calls reject(), so that both leave it the same way.
Dialog {
    id: sheet
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    header: null
    footer: null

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
