import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tegu.Views.Common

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
    // One flag for every memory badge of the row; per call id for the tool badges.
    property bool showMemoryPopover: false
    property var toolPopovers: ({})

    function toggleToolPopover(id) {
        const next = Object.assign({}, toolPopovers)
        next[id] = !next[id]
        toolPopovers = next
    }
    function setToolPopover(id, shown) {
        if (!!toolPopovers[id] === shown)
            return
        const next = Object.assign({}, toolPopovers)
        next[id] = shown
        toolPopovers = next
    }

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
        // A run's results: a long chat saved as an action gives many.
        CardList {
            id: resultList
            objectName: "resultList"
            visible: root.expanded
            width: column.width
            heightBound: 400
            spacing: 8
            // a running run's new results come as rows
            rows: root.expanded ? root.results : []
            delegate: Rectangle {
                id: card
                required property var modelData
                required property int index
                objectName: "resultCard" + index
                width: resultList.width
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
                    TabbedText { width: parent.width; text: card.modelData.content; font.pixelSize: 11; color: palette.windowText }
                    AbstractButton {
                        id: memoryBadge
                        objectName: "memoryBadge"
                        visible: card.modelData.memoryCount.length > 0
                        padding: 0
                        onClicked: root.showMemoryPopover = !root.showMemoryPopover
                        contentItem: Rectangle {
                            implicitWidth: memoryLabel.implicitWidth + 12
                            implicitHeight: memoryLabel.implicitHeight + 6
                            radius: 4
                            color: Qt.rgba(0, 0.48, 1, 0.1)
                            Row {
                                id: memoryLabel
                                x: 6
                                y: 3
                                spacing: 4
                                ActionSymbol { name: "brain"; size: 9; color: "#007aff"; anchors.verticalCenter: parent.verticalCenter }
                                Label { text: card.modelData.memoryCount; font.pixelSize: 9; color: "#007aff" }
                            }
                        }
                        Popup {
                            y: memoryBadge.height
                            visible: root.showMemoryPopover && memoryBadge.visible
                            onClosed: root.showMemoryPopover = false
                            focus: true
                            // inside the window, in the window's theme
                            margins: 8
                            background: Rectangle { color: root.palette.window; radius: 8; border.color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                            padding: 12
                            width: 280
                            contentItem: Column {
                                objectName: "memoryPopover"
                                spacing: 8
                                Label { text: "使用的记忆"; bottomPadding: 4; font.pixelSize: 13; font.weight: Font.DemiBold; color: root.palette.windowText }
                                Repeater {
                                    model: card.modelData.memories
                                    Column {
                                        required property var modelData
                                        width: 256
                                        spacing: 8
                                        Column {
                                            width: parent.width
                                            spacing: 4
                                            topPadding: 4
                                            bottomPadding: 4
                                            RowLayout {
                                                width: parent.width
                                                Label { text: modelData.position; font.pixelSize: 10; font.weight: Font.Medium; color: "gray" }
                                                Item { Layout.fillWidth: true }
                                                Label { objectName: "memorySimilarity"; text: modelData.similarity; font.pixelSize: 10; color: "#007aff" }
                                            }
                                            Label {
                                                objectName: "memoryContent"
                                                color: root.palette.windowText
                                                width: parent.width
                                                text: modelData.content
                                                font.pixelSize: 11
                                                wrapMode: Text.Wrap
                                                maximumLineCount: 3
                                                elide: Text.ElideRight
                                            }
                                        }
                                        Rectangle { visible: modelData.divider; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                                    }
                                }
                            }
                        }
                    }
                    Repeater {
                        model: card.modelData.tools
                        AbstractButton {
                            id: toolBadge
                            required property var modelData
                            objectName: "toolBadge"
                            padding: 0
                            onClicked: root.toggleToolPopover(modelData.id)
                            contentItem: Rectangle {
                                implicitWidth: toolLabel.implicitWidth + 12
                                implicitHeight: toolLabel.implicitHeight + 6
                                radius: 4
                                color: Qt.rgba(0.2, 0.78, 0.35, 0.1)
                                Row {
                                    id: toolLabel
                                    x: 6
                                    y: 3
                                    spacing: 4
                                    ActionSymbol { name: "wrench.and.screwdriver"; size: 9; color: "#28a745"; anchors.verticalCenter: parent.verticalCenter }
                                    Label { text: toolBadge.modelData.toolName; font.pixelSize: 9; color: "#28a745" }
                                    Label {
                                        visible: text.length > 0
                                        text: toolBadge.modelData.durationText
                                        font.pixelSize: 9
                                        color: "gray"
                                    }
                                }
                            }
                            Popup {
                                y: toolBadge.height
                                visible: !!root.toolPopovers[toolBadge.modelData.id]
                                onClosed: root.setToolPopover(toolBadge.modelData.id, false)
                                focus: true
                                margins: 8
                                background: Rectangle { color: root.palette.window; radius: 8; border.color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                                padding: 12
                                width: 300
                                // A popup kept inside the window is cut to the window's height:
                                // its content scrolls there instead of running past the bottom.
                                contentItem: ScrollView {
                                    implicitHeight: toolResults.implicitHeight
                                    contentWidth: availableWidth
                                    clip: true
                                    Column {
                                        id: toolResults
                                        objectName: "toolResultsPopover"
                                        width: 276
                                        spacing: 12
                                        Label { objectName: "toolResultsTitle"; text: toolBadge.modelData.title; font.pixelSize: 13; font.weight: Font.DemiBold; color: root.palette.windowText }
                                        Column {
                                            visible: toolBadge.modelData.query.length > 0
                                            width: 276
                                            spacing: 4
                                            Label { text: toolBadge.modelData.queryLabel; font.pixelSize: 11; font.weight: Font.Medium; color: "gray" }
                                            Label {
                                                objectName: "toolResultsQuery"
                                                color: root.palette.windowText
                                                width: parent.width
                                                text: toolBadge.modelData.query
                                                font.pixelSize: 12
                                                wrapMode: Text.Wrap
                                                // a long command leaves room for its results
                                                maximumLineCount: 8
                                                elide: Text.ElideRight
                                                padding: 8
                                                background: Rectangle { radius: 6; color: Qt.rgba(0.5, 0.5, 0.5, 0.1) }
                                            }
                                        }
                                        Rectangle {
                                            visible: toolBadge.modelData.query.length > 0
                                            width: 276
                                            height: 1
                                            color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
                                        }
                                        ScrollView {
                                            visible: toolBadge.modelData.hasResults
                                            width: 276
                                            height: Math.min(350, resultList.implicitHeight)
                                            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                                            Column {
                                                id: resultList
                                                width: 264
                                                spacing: 12
                                                Repeater {
                                                    model: toolBadge.modelData.results
                                                    Column {
                                                        required property var modelData
                                                        width: parent.width
                                                        spacing: 6
                                                        topPadding: 6
                                                        bottomPadding: 6
                                                        Label { objectName: "toolResultTitle"; width: parent.width; text: modelData.title; font.pixelSize: 12; font.weight: Font.Medium; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; color: root.palette.windowText }
                                                        Label { visible: modelData.description.length > 0; width: parent.width; text: modelData.description; font.pixelSize: 10; color: "gray"; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight }
                                                        Label { visible: modelData.url.length > 0; width: parent.width; text: modelData.url; font.pixelSize: 9; color: "#007aff"; elide: Text.ElideRight }
                                                        Rectangle { visible: modelData.divider; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                                                    }
                                                }
                                            }
                                        }
                                    }
                                }
                            }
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
