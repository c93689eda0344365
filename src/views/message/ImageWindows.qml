pragma Singleton
import QtQuick

// Opens full-size image windows. Each open makes a new window; a closed window is destroyed.
QtObject {
    function open(path) {
        if (!path || path.length === 0)
            return
        const component = Qt.createComponent("ImagePreviewWindow.qml")
        if (component.status !== Component.Ready) {
            console.warn(component.errorString())
            return
        }
        component.createObject(null, { imagePath: path })
    }
}
