import QtQuick
import QtQuick.Controls

// A menu that opens from the keyboard too: popupFromKeys() opens it on its first item, and that
// item stays the chosen one until the pointer moves. Without that, the entry that opened under
// a pointer standing still took the hover at once and was chosen instead.
Menu {
    id: menu
    // opened from the keys and the pointer not moved since: its entries take no hover
    property bool keysHold: false
    // where the pointer stood as the menu opened, in the window (unknown until an entry sees it)
    property point holdAt
    property bool holdAtKnown: false

    function popupFromKeys(item, x, y) {
        keysHold = true
        holdAtKnown = false
        popup(item, x, y)
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i)
            if (entry && entry.visible && entry.enabled && entry.height > 0) {
                currentIndex = i
                break
            }
        }
    }
    // An entry saw the pointer at `at` (window coordinates): the hold ends once it has moved.
    function pointerSeen(at) {
        if (!keysHold)
            return
        if (!holdAtKnown) {
            holdAt = at
            holdAtKnown = true
        } else if (Math.abs(at.x - holdAt.x) >= 1 || Math.abs(at.y - holdAt.y) >= 1) {
            keysHold = false
        }
    }
    onClosed: keysHold = false
}
