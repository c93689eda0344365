import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// A small switch that shows the stored value: a flip asks through `flipped`, and the switch
// follows the stored value again once the owner has changed it.
ToggleSwitch {
    id: toggle
    property bool stored
    signal flipped(bool on)

    checked: stored
    onToggled: {
        const wanted = checked
        checked = Qt.binding(() => toggle.stored)
        toggle.flipped(wanted)
    }
}
