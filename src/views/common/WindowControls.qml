pragma Singleton
import QtQuick

// The window's own controls (close, minimise), as they are made: an alert's dimming leaves them
// to the pointer, so that the window still closes while the alert is up.
QtObject {
    property var controls: []
    function add(item) { controls = controls.concat([item]) }
    function remove(item) { controls = controls.filter(c => c !== item) }
    // Whether a shown control of `window` stands at this point of its scene.
    function holds(window, x, y) {
        for (const c of controls) {
            if (!c || !c.visible || c.Window.window !== window)
                continue
            const at = c.mapFromItem(null, x, y)
            if (at.x >= 0 && at.y >= 0 && at.x < c.width && at.y < c.height)
                return true
        }
        return false
    }
}
