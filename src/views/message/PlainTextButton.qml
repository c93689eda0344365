import QtQuick
import Tegu.Views.Message
import QtQuick.Controls

// A button drawn as its label only (no bezel), with a hover help text.
AbstractButton {
    id: control
    property string symbol
    property real symbolSize: 10
    property real textSize: 11
    property color color: "black"
    property string help

    hoverEnabled: true
    padding: 0
    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    ToolTip.visible: help.length > 0 && hovered
    ToolTip.text: help
    ToolTip.delay: 600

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
