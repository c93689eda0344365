import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// A borderless button showing a symbol, with a tooltip.
AbstractButton {
    id: root
    FocusRing {}
    property string symbol
    property color tint: palette.buttonText
    property string tip
    implicitWidth: 22
    implicitHeight: 22
    hoverEnabled: true
    opacity: enabled ? 1 : 0.4
    contentItem: ActionSymbol { name: root.symbol; color: root.tint; size: 14; anchors.centerIn: parent }
    ToolTip.visible: tip.length > 0 && hovered
    ToolTip.text: tip
}
