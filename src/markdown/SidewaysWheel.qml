import QtQuick

// Where the sideways wheel moves an area wider than its view (a table, a code block): a tilted
// wheel, a touchpad's sideways swipe and Shift with the wheel; the upright wheel is the list's.
// The list around the block takes the wheel first (an item in a list's rows that turned a wheel
// event down kept the list from it) and hands it here (`takeSidewaysWheel`): over the area and above its
// content, the topmost item at the pointer.
Item {
    id: wheel
    required property Flickable area
    // how far the area may go (its own width past its view, or more for a part of a block in parts)
    property real reach: Math.max(0, area.contentWidth - area.width)

    // Moves the area for a wheel event (a WheelEvent's deltas and modifiers); false: the event
    // is not a sideways one for it.
    function takeSidewaysWheel(event) {
        const shift = (event.modifiers & Qt.ShiftModifier) !== 0
        // Shift turns the upright wheel sideways; else only a move mostly sideways is the area's
        const pixels = shift && event.pixelDelta.x === 0 ? event.pixelDelta.y : event.pixelDelta.x
        const angle = shift && event.angleDelta.x === 0 ? event.angleDelta.y : event.angleDelta.x
        const sideways = shift || Math.abs(event.angleDelta.x) > Math.abs(event.angleDelta.y)
                         || Math.abs(event.pixelDelta.x) > Math.abs(event.pixelDelta.y)
        if (!sideways || (pixels === 0 && angle === 0) || reach <= 0.5)
            return false
        // a touchpad's pixels as they come; a wheel's click (120) as far as the list moves for one
        const by = pixels !== 0 ? pixels : angle / 120 * 72
        const x = Math.max(0, Math.min(reach, area.contentX - by))
        if (Math.abs(x - area.contentX) >= 0.5)
            area.contentX = x
        return true
    }
}
