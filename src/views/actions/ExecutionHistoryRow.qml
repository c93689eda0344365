import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One run: status dot, start, summary line and chevron; opened, its result cards.
Rectangle {
    id: root
    required property var executions
    required property string executionId
    required property string statusText
    required property string statusColor
    required property string startText
    required property string summary
    required property bool expanded
    required property var results
    required property int index

    objectName: "executionRow" + index
    implicitHeight: column.implicitHeight + 20
    radius: 8
    color: Qt.rgba(0.5, 0.5, 0.5, 0.05)

    Column {
        id: column
        x: 10
        y: 10
        width: parent.width - 20
        spacing: 8
        AbstractButton {
            objectName: "executionHeader"
            width: parent.width
            implicitHeight: header.implicitHeight
            onClicked: root.executions.toggle(root.executionId)
            contentItem: RowLayout {
                id: header
                Rectangle { width: 8; height: 8; radius: 4; color: root.statusColor }
                Column {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: root.startText; font.pixelSize: 12; font.weight: Font.Medium }
                    Label { objectName: "executionSummary"; text: root.summary; font.pixelSize: 11; color: "gray" }
                }
                ActionSymbol { name: root.expanded ? "chevron.up" : "chevron.down"; size: 12 }
            }
        }
        Rectangle {
            visible: root.expanded && root.results.length > 0
            width: parent.width
            height: 1
            color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
        }
        Repeater {
            model: root.expanded ? root.results : []
            Rectangle {
                id: card
                required property var modelData
                width: column.width
                height: cardColumn.implicitHeight + 16
                radius: 6
                color: Qt.rgba(0.5, 0.5, 0.5, 0.05)
                Column {
                    id: cardColumn
                    x: 8
                    y: 8
                    width: parent.width - 16
                    spacing: 6
                    Label { text: card.modelData.speaker; font.pixelSize: 10; font.weight: Font.DemiBold; color: palette.highlight }
                    Label { width: parent.width; text: card.modelData.content; wrapMode: Text.Wrap; font.pixelSize: 11 }
                    Label {
                        visible: card.modelData.memoryCount.length > 0
                        text: card.modelData.memoryCount
                        font.pixelSize: 9
                        color: "blue"
                    }
                    Repeater {
                        model: card.modelData.tools
                        Label {
                            required property var modelData
                            text: modelData.label
                            font.pixelSize: 9
                            color: "gray"
                            ToolTip.visible: toolHover.hovered
                            ToolTip.text: modelData.title + "\n" + modelData.queryLabel + modelData.query
                            HoverHandler { id: toolHover }
                        }
                    }
                    Label {
                        objectName: "tokenLine"
                        visible: text.length > 0
                        text: card.modelData.tokenLine
                        font.pixelSize: 9
                        color: "gray"
                    }
                    Label { visible: text.length > 0; text: card.modelData.durationLine; font.pixelSize: 9; color: "gray" }
                }
            }
        }
    }
}
