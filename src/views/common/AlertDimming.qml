import QtQuick

// The dimming under a modal alert (set as its Overlay.modal): it takes every press behind the
// alert but those on the window's own controls.
Rectangle {
    id: dimming
    property color shade: "black"
    color: Qt.rgba(shade.r, shade.g, shade.b, 0.5)
    containmentMask: QtObject {
        function contains(point: point) : bool {
            const at = dimming.mapToItem(null, point.x, point.y)
            return !WindowControls.holds(dimming.Window.window, at.x, at.y)
        }
    }
}
