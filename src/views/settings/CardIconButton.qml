import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// A borderless symbol button of a model card, with its hover help.
AbstractButton {
    id: button
    property string symbol
    property color tint
    property string help
    // set here, not through `contentItem.visible`: reading the content item while the button is
    // made begins making it then, and a button dropped half made left that making open
    property bool symbolShown: true

    implicitWidth: 22
    implicitHeight: 22
    hoverEnabled: true
    ToolTip.visible: hovered && help.length > 0
    ToolTip.text: help
    contentItem: Item {
        visible: button.symbolShown
        SettingsSymbol {
            anchors.centerIn: parent
            name: button.symbol
            color: button.tint
            size: 15
            opacity: button.enabled ? 1 : 0.4
        }
    }
    FocusRing { innerRadius: 4 }
    // Return and Enter press it, as Space does
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
}
