import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// A filled button: a symbol and its text in white on a rounded plate of the button's colour.
AbstractButton {
    id: button
    property string symbol
    property color fill: palette.highlight

    leftPadding: 12
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    hoverEnabled: true
    opacity: enabled ? (hovered ? 0.9 : 1) : 0.5
    background: Rectangle { radius: 6; color: button.fill }
    contentItem: Row {
        spacing: 6
        SettingsSymbol {
            name: button.symbol
            color: "white"
            size: 12
            anchors.verticalCenter: parent.verticalCenter
        }
        Text { text: button.text; font.pixelSize: 13; color: "white" }
    }
    FocusRing {}
    HoverHandler { cursorShape: Qt.PointingHandCursor }
}
