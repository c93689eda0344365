import QtQuick
import QtQuick.Controls

// A one-line text field drawn from the theme: the field colour, a thin frame that takes the
// accent while typing, the text and its placeholder in the theme's colours.
TextField {
    id: control
    font.pixelSize: 13
    leftPadding: 8
    rightPadding: 8
    topPadding: 6
    bottomPadding: 6
    color: palette.text
    placeholderTextColor: palette.placeholderText
    selectionColor: palette.highlight
    selectedTextColor: palette.highlightedText
    background: Rectangle {
        implicitWidth: 160
        implicitHeight: 28
        radius: 6
        color: control.palette.base
        opacity: control.enabled ? 1 : 0.6
        border.width: 1
        border.color: control.activeFocus ? control.palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.4)
    }
}
