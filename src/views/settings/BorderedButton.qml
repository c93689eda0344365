import QtQuick
import QtQuick.Controls

// A push button in the bordered look: a light plate with a thin outline, seen on the white
// page as on the dark one.
Button {
    id: control
    font.pixelSize: 14
    leftPadding: 12
    rightPadding: 12
    topPadding: 5
    bottomPadding: 5
    opacity: enabled ? 1 : 0.5
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.palette.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitWidth: 60
        implicitHeight: 26
        radius: 5
        color: control.down ? Qt.rgba(0.5, 0.5, 0.5, 0.25) : Qt.rgba(0.5, 0.5, 0.5, control.hovered ? 0.16 : 0.1)
        border.width: 1
        border.color: Qt.rgba(0.5, 0.5, 0.5, 0.35)
    }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
}
