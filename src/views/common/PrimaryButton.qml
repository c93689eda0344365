import QtQuick
import QtQuick.Controls

// The button that does what a sheet is for ("保存", "添加"): white text on the accent plate;
// disabled it keeps the accent, faded, so it never reads as a secondary button.
Button {
    id: control
    font.pixelSize: 13
    leftPadding: 14
    rightPadding: 14
    topPadding: 6
    bottomPadding: 6
    hoverEnabled: true
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.palette.highlightedText
        opacity: control.enabled ? 1 : 0.7
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 28
        radius: 6
        color: control.palette.highlight
        opacity: !control.enabled ? 0.4 : control.down ? 0.8 : control.hovered ? 0.9 : 1
    }
    FocusRing {}
    HoverHandler { cursorShape: control.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor }
}
