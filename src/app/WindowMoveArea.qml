import QtQuick
import QtQuick.Window

// The top strip where the system title bar would be: dragging it moves the window and
// its right button opens the application menu. It lies under the content, so it gets
// only the presses that no control above it takes.
Item {
    id: area
    required property Window window
    signal menuRequested(point position)

    DragHandler {
        target: null
        onActiveChanged: if (active) area.window.startSystemMove()
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (eventPoint) => area.menuRequested(eventPoint.position)
    }
}
