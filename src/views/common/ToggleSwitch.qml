import QtQuick
import QtQuick.Controls

// A switch drawn from the theme: the accent track when on, a grey that stands out from the
// page in either appearance when off, and a white knob that moves to the side it is on.
Switch {
    id: control
    readonly property bool darkPage: palette.window.hslLightness < 0.5
    font.pixelSize: 13
    spacing: 8
    padding: 2
    hoverEnabled: true
    indicator: Rectangle {
        objectName: "switchTrack"
        implicitWidth: 34
        implicitHeight: 20
        x: control.text.length > 0 && control.mirrored ? control.width - width - control.rightPadding : control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? control.palette.highlight
                               : control.darkPage ? Qt.rgba(1, 1, 1, 0.28) : Qt.rgba(0, 0, 0, 0.16)
        opacity: control.enabled ? 1 : 0.5
        Rectangle {
            objectName: "switchKnob"
            width: parent.height - 4
            height: width
            radius: width / 2
            x: control.checked ? parent.width - width - 2 : 2
            y: 2
            color: "white"
            border.width: 1
            border.color: Qt.rgba(0, 0, 0, 0.12)
            Behavior on x { NumberAnimation { duration: 120 } }
        }
        FocusRing { marks: control; innerRadius: parent.radius }
    }
    contentItem: Text {
        leftPadding: control.text.length > 0 ? control.indicator.width + control.spacing : control.indicator.width
        text: control.text
        font: control.font
        color: control.palette.text
        opacity: control.enabled ? 1 : 0.5
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
