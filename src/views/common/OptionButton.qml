import QtQuick
import QtQuick.Controls

// A radio button of the size of the text beside it, drawn from the theme.
RadioButton {
    id: control
    font.pixelSize: 13
    spacing: 6
    padding: 2
    indicator: Rectangle {
        implicitWidth: 16
        implicitHeight: 16
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: 8
        color: control.checked ? control.palette.highlight : control.palette.base
        border.width: control.checked ? 0 : 1
        border.color: Qt.rgba(0.5, 0.5, 0.5, 0.6)
        opacity: control.enabled ? 1 : 0.5
        Rectangle {
            anchors.centerIn: parent
            width: 6
            height: 6
            radius: 3
            color: "white"
            visible: control.checked
        }
        FocusRing { marks: control; innerRadius: parent.radius }
    }
    contentItem: Text {
        leftPadding: control.indicator.width + control.spacing
        text: control.text
        font: control.font
        color: control.palette.text
        opacity: control.enabled ? 1 : 0.5
        verticalAlignment: Text.AlignVCenter
    }
}
