import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat
import Tegu.Views.Common

// The tools popover: every tool by source, a group's select-all, and the warning above
// twenty selected tools. Only the rows in view are made: an MCP service can bring many tools.
// Up and Down walk its buttons (rung inside the list, which clips), Return presses one.
ListView {
    id: root
    required property ToolPicker picker
    objectName: "toolPicker"
    // the list itself has the keyboard as it opens: no row is chosen before a key
    currentIndex: -1
    keyNavigationEnabled: false
    ListKeys { list: root }
    implicitWidth: 350
    implicitHeight: Math.min(500, contentHeight + 16)
    topMargin: 4
    bottomMargin: 12
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
    // a tick changes rows in place: the list stays where it is
    model: KeyedRowModel { keyField: "key"; rows: root.picker.rows }

    header: Item {
        width: 350
        height: warning.visible ? warning.height : 0
        Rectangle {
            id: warning
            objectName: "toolCountWarning"
            visible: root.picker.showWarning
            anchors.horizontalCenter: parent.horizontalCenter
            width: warningRow.implicitWidth + 24
            height: warningRow.implicitHeight + 16
            color: Qt.rgba(1, 0.58, 0, 0.1)
            Row {
                id: warningRow
                anchors.centerIn: parent
                spacing: 6
                SymbolImage { name: "exclamationmark.triangle.fill"; color: "orange"; size: 12 }
                Text { text: "已选择超过 20 个工具，只会使用前 20 个"; font.pixelSize: 11; color: "orange" }
            }
        }
    }

    // a group's row (with the line between groups) or a tool's
    delegate: Column {
        id: row
        required property var modelData
        readonly property bool isGroup: modelData.kind === "group"
        width: 350
        Rectangle {
            visible: row.isGroup && !row.modelData.first
            width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.2)
        }
        Rectangle {
            visible: row.isGroup
            width: parent.width
            height: 30
            color: Qt.rgba(0.5, 0.5, 0.5, 0.05)
            Text {
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                text: row.isGroup ? row.modelData.source : ""
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: palette.placeholderText
            }
            AbstractButton {
                objectName: row.isGroup ? "groupToggle_" + row.modelData.group : ""
                FocusRing {}
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                contentItem: Text {
                    text: row.modelData.allSelected ? "取消全选" : "全选"
                    font.pixelSize: 11
                    color: palette.highlight
                }
                onClicked: root.picker.toggleGroup(row.modelData.group)
            }
        }
        AbstractButton {
            id: tool
            readonly property var entry: row.modelData
            visible: !row.isGroup
            objectName: row.isGroup ? "" : "tool_" + entry.id
            FocusRing { gap: -4 }
            enabled: !row.isGroup && entry.available
            width: 350
            leftPadding: 16
            rightPadding: 16
            topPadding: 8
            bottomPadding: 8
            onClicked: root.picker.toggleTool(entry.id)
            contentItem: Item {
                implicitHeight: texts.implicitHeight
                Column {
                    id: texts
                    width: parent.width - 24
                    spacing: 2
                    Text {
                        text: tool.entry.name ?? ""; textFormat: Text.PlainText; font.pixelSize: 13
                        color: palette.text; opacity: tool.entry.available ? 1 : 0.45
                    }
                    Text {
                        objectName: row.isGroup ? "" : "toolReason_" + tool.entry.id
                        visible: !row.isGroup && !tool.entry.available
                        width: parent.width
                        text: "不可用：" + (tool.entry.reason ?? "")
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: "orange"
                        elide: Text.ElideRight
                    }
                    Text {
                        visible: !row.isGroup && tool.entry.available && tool.entry.description.length > 0
                        width: parent.width
                        text: tool.entry.description ?? ""
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: palette.placeholderText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
                SymbolImage {
                    objectName: row.isGroup ? "" : "toolTick_" + tool.entry.id
                    visible: !row.isGroup && tool.entry.selected
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    name: "checkmark"; color: palette.highlight; size: 12
                }
            }
        }
    }
}
