import QtQuick

// The ring of a control of the Markdown views that has the keyboard: drawn as the window's
// other controls draw theirs, a ring in the accent colour just outside the control.
Rectangle {
    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -4
    radius: 10
    color: "transparent"
    border.width: 2
    border.color: palette.highlight
}
