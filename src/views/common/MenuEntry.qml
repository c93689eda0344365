import QtQuick
import QtQuick.Controls
import QtQuick.Window

// An item of a menu, drawn from the window's palette as menus draw theirs: the item the keys
// or the pointer are on is filled with the accent colour and its text and symbol drawn over it
// in the colour made for that, in light and in dark alike. A divider is a gap between groups
// (with a thin line where `dividerLine`), which the keys pass over.
MenuItem {
    id: entry
    // a symbol before the text; empty: none
    property string symbol
    // the symbol's and the text's colours while the item is not the chosen one
    property color symbolColor: entry.palette.windowText
    property color textColor: entry.palette.windowText
    property bool divider: false
    property bool dividerLine: false
    readonly property bool drawnChosen: entry.highlighted && entry.enabled

    enabled: !divider
    height: divider ? 9 : implicitHeight
    // a menu opened from the keyboard keeps the item the keys are on until the pointer moves
    readonly property bool keysHold: entry.menu !== null && entry.menu.keysHold === true
    hoverEnabled: !keysHold
    HoverHandler {
        enabled: entry.keysHold
        onPointChanged: if (hovered) entry.menu.pointerSeen(point.scenePosition)
    }

    contentItem: Item {
        implicitWidth: (icon.visible ? icon.width + entry.spacing : 0) + label.implicitWidth
        implicitHeight: Math.max(icon.visible ? icon.height : 0, label.implicitHeight)
        Image {
            id: icon
            visible: entry.symbol.length > 0 && !entry.divider
            width: entry.icon.width
            height: entry.icon.height
            anchors.verticalCenter: parent.verticalCenter
            sourceSize: Qt.size(Math.ceil(width * Screen.devicePixelRatio), Math.ceil(height * Screen.devicePixelRatio))
            source: visible ? "image://symbols/" + entry.symbol + "/"
                              + String(entry.drawnChosen ? entry.palette.highlightedText : entry.symbolColor).substring(1) : ""
        }
        Text {
            id: label
            x: icon.visible ? icon.width + entry.spacing : 0
            width: parent.width - x
            anchors.verticalCenter: parent.verticalCenter
            visible: !entry.divider
            text: entry.text
            font: entry.font
            // a line longer than the menu is wide wraps: it is read whole
            wrapMode: Text.Wrap
            color: entry.drawnChosen ? entry.palette.highlightedText : entry.textColor
        }
    }
    background: Item {
        implicitWidth: 200
        implicitHeight: 40
        Rectangle {
            x: 1
            y: 1
            width: parent.width - 2
            height: parent.height - 2
            radius: 4
            visible: entry.drawnChosen
            color: entry.palette.highlight
        }
        Rectangle {
            visible: entry.divider && entry.dividerLine
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            height: 1
            color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
        }
    }
}
