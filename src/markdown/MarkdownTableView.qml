import QtQuick
import QtQuick.Controls

// A table laid out column by column, scrolling sideways inside its own area.
Item {
    id: table
    property var columns: []
    property real minWidth: 120

    implicitHeight: flick.height + 12

    SystemPalette { id: pal }
    // Every cell is one line of a fixed height, so rows line up across the columns
    // whatever font a cell's characters fall back to.
    FontMetrics { id: headerMetrics; font.pixelSize: 12; font.weight: Font.Medium }
    FontMetrics { id: cellMetrics; font.pixelSize: 13 }

    Flickable {
        id: flick
        y: 6
        width: table.width
        // the bar is there only for a table wider than its area
        readonly property bool scrolls: columnsRow.width > width + 0.5
        height: columnsRow.implicitHeight + (scrolls ? hbar.height : 0)
        contentWidth: columnsRow.width
        contentHeight: columnsRow.implicitHeight
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        // moved sideways by its bar only: as a flickable of its own it took every touchpad
        // scroll over it, and the message list could not be scrolled past the table
        interactive: false
        clip: true
        ScrollBar.horizontal: ScrollBar {
            id: hbar
            objectName: "tableScrollBar"
            policy: flick.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Row {
            id: columnsRow
            width: Math.max(implicitWidth, table.minWidth)
            Repeater {
                model: table.columns
                delegate: Column {
                    id: column
                    required property var modelData
                    property real widest: 0
                    width: Math.max(120, Math.min(240, widest + 16))

                    Rectangle {
                        width: column.width
                        height: Math.ceil(headerMetrics.height) + 16
                        color: pal.base
                        Text {
                            id: headerCell
                            x: 8
                            width: parent.width - 16
                            height: parent.height
                            verticalAlignment: Text.AlignVCenter
                            text: column.modelData.header
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            color: Qt.rgba(pal.windowText.r, pal.windowText.g, pal.windowText.b, 0.6)
                            Component.onCompleted: column.widest = Math.max(column.widest, implicitWidth)
                        }
                    }
                    Rectangle { width: column.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                    Repeater {
                        model: column.modelData.cells
                        delegate: Column {
                            required property string modelData
                            Item {
                                width: column.width
                                height: Math.ceil(cellMetrics.height) + 16
                                Text {
                                    id: cell
                                    x: 8
                                    width: parent.width - 16
                                    height: parent.height
                                    verticalAlignment: Text.AlignVCenter
                                    text: modelData
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                    font.pixelSize: 13
                                    color: pal.windowText
                                    Component.onCompleted: column.widest = Math.max(column.widest, implicitWidth)
                                }
                            }
                            Rectangle { width: column.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                        }
                    }
                }
            }
        }
    }
}
