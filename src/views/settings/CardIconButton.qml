import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// A borderless symbol button of a model card, with its hover help.
AbstractButton {
    id: button
    property string symbol
    property color tint
    property string help

    implicitWidth: 22
    implicitHeight: 22
    hoverEnabled: true
    ToolTip.visible: hovered && help.length > 0
    ToolTip.text: help
    contentItem: Item {
        SettingsSymbol {
            anchors.centerIn: parent
            name: button.symbol
            color: button.tint
            size: 15
            opacity: button.enabled ? 1 : 0.4
        }
    }
    FocusRing { innerRadius: 4 }
}
