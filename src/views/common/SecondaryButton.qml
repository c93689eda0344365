import QtQuick
import QtQuick.Controls

// The other buttons of a sheet or page ("取消", "测试"): the text in the theme's colour on a
// thin-outlined plate that reads on the light page as on the dark one.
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
        color: control.palette.buttonText
        opacity: control.enabled ? 1 : 0.45
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 28
        radius: 6
        color: Qt.rgba(0.5, 0.5, 0.5, control.down ? 0.28 : control.hovered ? 0.18 : 0.1)
        border.width: 1
        border.color: Qt.rgba(0.5, 0.5, 0.5, 0.4)
    }
    FocusRing {}
    HoverHandler { cursorShape: control.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor }
}
