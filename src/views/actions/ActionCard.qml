import QtQuick

// The frame the detail cards share: control background, radius 12, faint outline, 16 inside.
Rectangle {
    default property alias content: column.data
    property alias spacing: column.spacing
    // A list inside a card sizes to its rows up to this height and scrolls within it.
    readonly property real listHeightBound: 600

    implicitHeight: column.implicitHeight + 32
    radius: 12
    color: palette.base
    border.width: 1
    border.color: Qt.rgba(0.5, 0.5, 0.5, 0.2)
    Column {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 16
    }
}
