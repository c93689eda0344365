import QtQuick
import QtQuick.Window

// What the missing system frame did: the window's edges and corners resize it.
Item {
    id: frame
    required property Window window
    property int edge: 5

    component Edge: Item {
        property int edges
        property int shape
        HoverHandler { cursorShape: parent.shape }
        DragHandler {
            target: null
            onActiveChanged: if (active) frame.window.startSystemResize(parent.edges)
        }
    }

    Edge { x: frame.edge; width: parent.width - 2 * frame.edge; height: frame.edge
           edges: Qt.TopEdge; shape: Qt.SizeVerCursor }
    Edge { x: frame.edge; y: parent.height - frame.edge; width: parent.width - 2 * frame.edge; height: frame.edge
           edges: Qt.BottomEdge; shape: Qt.SizeVerCursor }
    Edge { y: frame.edge; width: frame.edge; height: parent.height - 2 * frame.edge
           edges: Qt.LeftEdge; shape: Qt.SizeHorCursor }
    Edge { objectName: "rightResizeEdge"
           x: parent.width - frame.edge; y: frame.edge; width: frame.edge; height: parent.height - 2 * frame.edge
           edges: Qt.RightEdge; shape: Qt.SizeHorCursor }
    Edge { width: frame.edge; height: frame.edge
           edges: Qt.TopEdge | Qt.LeftEdge; shape: Qt.SizeFDiagCursor }
    Edge { x: parent.width - frame.edge; width: frame.edge; height: frame.edge
           edges: Qt.TopEdge | Qt.RightEdge; shape: Qt.SizeBDiagCursor }
    Edge { y: parent.height - frame.edge; width: frame.edge; height: frame.edge
           edges: Qt.BottomEdge | Qt.LeftEdge; shape: Qt.SizeBDiagCursor }
    Edge { x: parent.width - frame.edge; y: parent.height - frame.edge; width: frame.edge; height: frame.edge
           edges: Qt.BottomEdge | Qt.RightEdge; shape: Qt.SizeFDiagCursor }
}
