import QtQuick
import Tegu.Views.Message
import QtQuick.Controls

// The memories put into an answer's request, with their match scores.
Popup {
    id: popover
    property MessageRowModel rowModel
    property MessageColors colors
    // the keyboard is the popover's as it opens: Escape closes it before any click
    focus: true
    visible: rowModel.showMemoryPopover
    onClosed: rowModel.showMemoryPopover = false
    padding: 12
    width: 280
    background: Rectangle { color: popover.colors.controlBackground; radius: 8; border.color: popover.colors.alpha(popover.colors.gray, 0.3) }
    contentItem: Column {
        spacing: 8
        Text {
            text: "使用的记忆"
            bottomPadding: 4
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: popover.colors.primary
        }
        Repeater {
            model: popover.rowModel.memoryRows
            delegate: Column {
                required property var modelData
                width: 256
                spacing: 8
                Column {
                    width: parent.width
                    topPadding: 4
                    bottomPadding: 4
                    spacing: 4
                    Item {
                        width: parent.width
                        height: header.implicitHeight
                        Text { id: header; text: modelData.header; font.pixelSize: 11; font.weight: Font.Medium; color: popover.colors.secondary }
                        Text { anchors.right: parent.right; text: modelData.score; font.pixelSize: 11; color: popover.colors.blue }
                    }
                    Text {
                        width: parent.width
                        text: modelData.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        color: popover.colors.primary
                    }
                }
                Rectangle { visible: modelData.divider; width: parent.width; height: 1; color: popover.colors.alpha(popover.colors.gray, 0.3) }
            }
        }
    }
}
