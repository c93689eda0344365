import QtQuick
import Tegu.Views.Message
import QtQuick.Controls

// The results of a tool call, below its results button.
Popup {
    id: popover
    property ToolCallCardModel cardModel
    property MessageColors colors
    // the keyboard is the popover's as it opens: Escape closes it before any click
    focus: true
    width: 320
    height: Math.min(400, list.implicitHeight + 24)
    padding: 0
    background: Rectangle { color: popover.colors.controlBackground; radius: 8; border.color: popover.colors.alpha(popover.colors.gray, 0.3) }
    contentItem: ScrollView {
        ScrollBar.vertical.policy: ScrollBar.AsNeeded
        Column {
            id: list
            x: 12
            y: 12
            width: 296
            spacing: 12
            Text { visible: popover.cardModel.showsSearchHeading; text: "搜索结果"; bottomPadding: 4; font.pixelSize: 14; font.weight: Font.DemiBold; color: popover.colors.primary }
            Repeater {
                model: popover.cardModel.results
                delegate: Column {
                    required property var modelData
                    width: 296
                    spacing: 6
                    topPadding: 6
                    bottomPadding: 6
                    Text { width: parent.width; text: modelData.title; font.pixelSize: 13; font.weight: Font.Medium; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; color: popover.colors.primary }
                    Text { visible: modelData.description.length > 0; width: parent.width; text: modelData.description; font.pixelSize: 11; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; color: popover.colors.secondary }
                    Text { width: parent.width; text: modelData.url; font.pixelSize: 10; elide: Text.ElideRight; color: popover.colors.blue }
                    Rectangle { visible: modelData.divider; width: parent.width; height: 1; color: popover.colors.alpha(popover.colors.gray, 0.3) }
                }
            }
        }
    }
}
