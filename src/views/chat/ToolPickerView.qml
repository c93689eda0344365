import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat

// The tools popover: every tool by source, a group's select-all, and the warning above
// twenty selected tools.
ScrollView {
    id: root
    required property ToolPicker picker
    objectName: "toolPicker"
    width: 350
    implicitHeight: Math.min(500, column.implicitHeight + 8)
    ScrollBar.vertical.policy: ScrollBar.AsNeeded
    contentWidth: 350

    Column {
        id: column
        width: 350
        topPadding: 4
        bottomPadding: 4
        Rectangle {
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
        Repeater {
            model: root.picker.groups
            delegate: Column {
                id: group
                required property var modelData
                required property int index
                width: 350
                Rectangle {
                    width: parent.width
                    height: 30
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.05)
                    Text {
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: group.modelData.source
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: palette.placeholderText
                    }
                    AbstractButton {
                        objectName: "groupToggle_" + group.index
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        contentItem: Text {
                            text: group.modelData.allSelected ? "取消全选" : "全选"
                            font.pixelSize: 11
                            color: palette.highlight
                        }
                        onClicked: root.picker.toggleGroup(group.index)
                    }
                }
                Repeater {
                    model: group.modelData.tools
                    delegate: AbstractButton {
                        required property var modelData
                        objectName: "tool_" + modelData.id
                        enabled: modelData.available
                        width: 350
                        leftPadding: 16
                        rightPadding: 16
                        topPadding: 8
                        bottomPadding: 8
                        onClicked: root.picker.toggleTool(modelData.id)
                        contentItem: Item {
                            implicitHeight: texts.implicitHeight
                            Column {
                                id: texts
                                width: parent.width - 24
                                spacing: 2
                                Text {
                                    text: modelData.name; textFormat: Text.PlainText; font.pixelSize: 13
                                    color: palette.text; opacity: modelData.available ? 1 : 0.45
                                }
                                Text {
                                    objectName: "toolReason_" + modelData.id
                                    visible: !modelData.available
                                    width: parent.width
                                    text: "不可用：" + modelData.reason
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    color: "orange"
                                    elide: Text.ElideRight
                                }
                                Text {
                                    visible: modelData.available && modelData.description.length > 0
                                    width: parent.width
                                    text: modelData.description
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    color: palette.placeholderText
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                            }
                            SymbolImage {
                                objectName: "toolTick_" + modelData.id
                                visible: modelData.selected
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                name: "checkmark"; color: palette.highlight; size: 12
                            }
                        }
                    }
                }
                Rectangle {
                    visible: group.index < root.picker.groups.length - 1
                    width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.2)
                }
            }
        }
    }
}
