import QtQuick
import QtQuick.Controls

// A modal sheet centred over the window, drawing its own title and buttons. A press outside
// leaves it open; Escape rejects it, also from a field inside it, as the sheet takes the
// keyboard when it opens. A sheet cancels in its `rejected` handler and its 取消 calls
// reject(), so that both leave it the same way.
Dialog {
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    header: null
    footer: null
}
