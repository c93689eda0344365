import QtQuick

// The frame of a model card: control background, rounded, a faint outline, 16 points inside.
Rectangle {
    default property alias content: column.data
    property color fill

    implicitHeight: column.implicitHeight + 32
    radius: 12
    color: fill
    border.width: 1
    border.color: Qt.rgba(0.5, 0.5, 0.5, 0.2)
    Column {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12
    }
}
