import QtQuick
import Tegu.Views.Common

// One round window control; its glyph shows only while the pointer is over the circle.
Item {
    id: control
    property string systemImage
    property color hoverColor
    property bool isHovered: false
    signal action()

    width: 12
    height: 12
    // pressable while an alert is up
    Component.onCompleted: WindowControls.add(control)
    Component.onDestruction: WindowControls.remove(control)

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: control.hoverColor
    }
    SymbolIcon {
        anchors.centerIn: parent
        size: 8
        name: control.systemImage
        color: "black"
        opacity: control.isHovered ? 1 : 0
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        // Only the circle counts, not the corners of its square.
        function inCircle(px, py) { return Math.hypot(px - width / 2, py - height / 2) <= width / 2 }
        onEntered: control.isHovered = inCircle(mouseX, mouseY)
        onPositionChanged: (mouse) => control.isHovered = inCircle(mouse.x, mouse.y)
        onExited: control.isHovered = false
        onClicked: (mouse) => { if (inCircle(mouse.x, mouse.y)) control.action() }
    }
}
