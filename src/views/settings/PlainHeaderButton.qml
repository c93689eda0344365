import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// The borderless buttons of the settings header and the embedding section: symbol and text
// on a rounded plate.
AbstractButton {
    id: button
    property string symbol
    property color plate
    property color foreground

    leftPadding: 12
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    hoverEnabled: true
    background: Rectangle { radius: 6; color: button.plate }
    contentItem: Row {
        spacing: 4
        SettingsSymbol {
            visible: button.symbol.length > 0
            name: button.symbol
            color: button.foreground
            size: 12
            anchors.verticalCenter: parent.verticalCenter
        }
        Text { text: button.text; font.pixelSize: 13; color: button.foreground }
    }
    FocusRing {}
}
