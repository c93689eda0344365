import QtQuick
import Tegu.Views.Message
import QtQuick.Controls

// Input, output and total tokens of an answer, below its token button.
Popup {
    id: popover
    property MessageRowModel rowModel
    property MessageColors colors
    // the keyboard is the popover's as it opens: Escape closes it before any click
    focus: true
    visible: rowModel.showTokenPopover
    onClosed: rowModel.showTokenPopover = false
    padding: 12
    width: 180
    background: Rectangle { color: popover.colors.controlBackground; radius: 8; border.color: popover.colors.alpha(popover.colors.gray, 0.3) }
    contentItem: Column {
        spacing: 8
        Text {
            text: "Token 消耗"
            bottomPadding: 4
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: popover.colors.primary
        }
        Repeater {
            model: popover.rowModel.tokenRows
            delegate: Column {
                required property var modelData
                width: 156
                spacing: 8
                Rectangle { visible: modelData.total; width: parent.width; height: 1; color: popover.colors.alpha(popover.colors.gray, 0.3) }
                Item {
                    width: parent.width
                    height: label.implicitHeight
                    Text {
                        id: label
                        text: modelData.label
                        font.pixelSize: 12
                        font.weight: modelData.total ? Font.DemiBold : Font.Normal
                        color: modelData.total ? popover.colors.primary : popover.colors.secondary
                    }
                    Text {
                        anchors.right: parent.right
                        text: modelData.value
                        font.pixelSize: 12
                        font.weight: modelData.total ? Font.DemiBold : Font.Medium
                        color: popover.colors.primary
                    }
                }
            }
        }
    }
}
