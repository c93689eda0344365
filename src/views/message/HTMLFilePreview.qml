import QtQuick
import Tegu.Views.Message

// The preview window of a session's HTML file, shown while path is set (the chat screen's
// files panel sets it); closed() tells the screen to clear it.
Item {
    id: root
    property string path
    property string sessionId
    signal closed()

    visible: false
    onPathChanged: {
        if (path.length > 0 && !HTMLPreviewWindows.openFile(path, sessionId))
            root.closed()
    }
    Connections {
        target: HTMLPreviewWindows
        function onFileClosed(closedPath) {
            if (closedPath === root.path)
                root.closed()
        }
    }
}
