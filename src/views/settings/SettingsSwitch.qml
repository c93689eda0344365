import QtQuick
import QtQuick.Controls

// A small switch that shows the stored value: a flip asks through `flipped`, and the switch
// follows the stored value again once the owner has changed it.
Switch {
    id: toggle
    property bool stored
    signal flipped(bool on)

    checked: stored
    onToggled: {
        const wanted = checked
        checked = Qt.binding(() => toggle.stored)
        toggle.flipped(wanted)
    }
    indicator: Rectangle {
        implicitWidth: 30
        implicitHeight: 18
        x: toggle.leftPadding
        y: (toggle.height - height) / 2
        radius: height / 2
        color: toggle.checked ? toggle.palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.35)
        Rectangle {
            width: parent.height - 4
            height: width
            radius: width / 2
            x: toggle.checked ? parent.width - width - 2 : 2
            y: 2
            color: "white"
            border.width: 1
            border.color: Qt.rgba(0, 0, 0, 0.15)
        }
    }
}
