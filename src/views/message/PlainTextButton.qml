import QtQuick
import Tegu.Views.Message
import QtQuick.Controls
import Tegu.Views.Common

// A button drawn as its label only (no bezel), with a hover help text.
AbstractButton {
    id: control
    FocusRing {}
    property string symbol
    property real symbolSize: 10
    property real textSize: 11
    property color color: "black"
    property string help

    hoverEnabled: true
    padding: 0
    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    // A tip of its own while the pointer rests on the button, its text bound: the shared one
    // opens after its delay with the text it had when the pointer came, though a press
    // meanwhile changed it.
    Loader {
        active: control.help.length > 0 && control.hovered
        sourceComponent: ToolTip {
            parent: control
            visible: true
            delay: 600
            text: control.help
        }
    }

    contentItem: Row {
        id: row
        spacing: 2
        MessageSymbol {
            visible: control.symbol.length > 0
            name: control.symbol
            size: control.symbolSize
            color: control.color
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            visible: control.text.length > 0
            text: control.text
            font.pixelSize: control.textSize
            color: control.color
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
