import QtQuick

// The mark of the control that has the keyboard: a ring in the accent colour just outside it,
// shown only while the focus came from the keyboard, as the platform's own controls mark
// theirs (a click leaves no ring). A child of the item it rings, by default its control.
Rectangle {
    id: ring
    // the control whose focus the ring shows; the parent when it rings its own control
    property Item marks: parent
    property real gap: 2
    property real innerRadius: 6

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -(gap + border.width)
    radius: innerRadius + gap + border.width
    color: "transparent"
    border.width: 2
    border.color: marks ? marks.palette.highlight : "transparent"
    visible: marks !== null && marks.visualFocus === true
}
