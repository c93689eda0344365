import QtQuick
import QtQuick.Controls

// A multi-line text area where a typed tab shows where it stands: a stop every four
// characters. Qt's stop of a fixed 80 pixels takes a few tabs past the end of a form's line,
// and the tabs beyond it hang there unseen while they are saved with the text.
// Its frame takes the accent while it has the keyboard, as a one-line field's does; a form that
// draws the frame around the area's scroll view colours it with `frameColor`.
TextArea {
    id: control
    readonly property color frameColor: activeFocus ? palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.3)
    tabStopDistance: 4 * tabMetrics.averageCharacterWidth
    FontMetrics { id: tabMetrics; font: control.font }
    background: Rectangle {
        radius: 6
        color: control.palette.base
        border.width: 1
        border.color: control.frameColor
    }
}
