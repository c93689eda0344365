import QtQuick
import QtQuick.Controls
import Tegu.Markdown

// A table laid out column by column, scrolling sideways inside its own area.
Item {
    id: table
    property var columns: []
    property real minWidth: 120
    // set for a table drawn in parts: each column's width, the same in every part (empty: each
    // column as wide as its widest cell here)
    property var columnWidths: []
    // how far the parts of a table in parts are scrolled sideways: the same in every part, one
    // part scrolled (`scrolled`) scrolls the others
    property real sharedScroll: 0
    readonly property bool inParts: columnWidths.length > 0
    // a part of such a table that goes on from the part above (no header of its own: its first
    // row meets the row above) or into the one below (the bar is the last part's)
    property bool partAbove: false
    property bool partBelow: false
    // room above the table past its margin: a part that goes on below is put on a whole pixel,
    // so that its last row's line is drawn where the next part's rows begin (at a half pixel,
    // the area's clip left that line out)
    property real lead: 0
    signal scrolled(real x)
    property MarkdownColors colors

    // Counts, not the lists: a streamed table gains rows, and only the new row's cells are made.
    readonly property int columnCount: columns.length
    readonly property int rowCount: columns.length > 0 ? columns[0].cells.length : 0
    // Every cell is one line of a fixed height, so rows line up across the columns
    // whatever font a cell's characters fall back to.
    readonly property real headerHeight: Math.ceil(headerMetrics.height) + 16
    readonly property real rowHeight: Math.ceil(cellMetrics.height) + 16
    // where the rows begin: under the header and its line
    readonly property real rowsTop: partAbove ? 0 : headerHeight + 1

    CountModel { id: rows; count: table.rowCount }

    // One cell: a holder as wide as its text (within 120 to 240), so that its column takes
    // the width of its widest cell, and the text across the column's width.
    component Cell: Item {
        id: holder
        property alias text: cellText.text
        property alias font: cellText.font
        property alias color: cellText.color
        property real columnWidth
        property real fixedWidth: -1
        width: fixedWidth > 0 ? fixedWidth : Math.max(120, Math.min(240, cellText.implicitWidth))
        Text {
            id: cellText
            width: holder.columnWidth
            height: holder.height
            leftPadding: 8
            rightPadding: 8
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }

    implicitHeight: flick.y + flick.height + (partBelow ? 0 : 6)

    FontMetrics { id: headerMetrics; font.pixelSize: 12; font.weight: Font.Medium }
    FontMetrics { id: cellMetrics; font.pixelSize: 13 }

    Flickable {
        id: flick
        objectName: "tableArea"
        y: table.partAbove ? 0 : 6 + table.lead
        width: table.width
        // the bar is there only for a table wider than its area (not one still without a width)
        readonly property bool scrolls: width > 0 && columnsRow.width > width + 0.5
        readonly property bool showsBar: scrolls && !table.partBelow
        height: columnsRow.height + (showsBar && hbar.item ? hbar.item.height : 0)
        contentWidth: columnsRow.width
        contentHeight: columnsRow.height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        // moved sideways by its bar and the sideways wheel (below): as a flickable of its own it
        // took every touchpad scroll over it, and the message list could not be scrolled past
        // the table
        interactive: false
        clip: true
        // made when the table first needs it: most tables fit their width
        onShowsBarChanged: if (showsBar) hbar.active = true
        Binding on contentX {
            when: table.inParts && flick.scrolls
            value: Math.max(0, Math.min(table.sharedScroll, flick.contentWidth - flick.width))
            restoreMode: Binding.RestoreNone
        }
        onContentXChanged: {
            if (table.inParts && flick.scrolls && Math.abs(contentX - table.sharedScroll) >= 0.5)
                table.scrolled(contentX)
        }
        Loader {
            id: hbar
            active: false
            sourceComponent: ScrollBar {
                objectName: "tableScrollBar"
                policy: flick.showsBar ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            // on the area itself, not on its moving content
            onLoaded: {
                item.parent = flick
                flick.ScrollBar.horizontal = item
            }
        }

        Item {
            id: columnsRow
            objectName: "tableRows"
            width: Math.max(cells.width, table.minWidth)
            height: table.rowsTop + table.rowCount * (table.rowHeight + 1)

            Rectangle {
                visible: !table.partAbove
                width: parent.width
                height: table.headerHeight
                color: table.colors.controlBackground
            }
            // the line under the header and under each row, across all the columns
            Rectangle {
                visible: !table.partAbove
                y: table.headerHeight
                width: columnsRow.width
                height: 1
                color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
            }
            Repeater {
                model: rows
                delegate: Rectangle {
                    required property int index
                    y: table.rowsTop + index * (table.rowHeight + 1) + table.rowHeight
                    width: columnsRow.width
                    height: 1
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
                }
            }
            Row {
                id: cells
                Repeater {
                    model: table.columnCount
                    delegate: Column {
                        id: column
                        required property int index
                        readonly property var col: table.columns[index]
                        // read once for the column: each read of col.cells makes a new array
                        readonly property var cells: col ? col.cells : []
                        readonly property real fixedWidth: index < table.columnWidths.length ? table.columnWidths[index] : -1
                        // as wide as its widest cell: a column is as wide as its widest child
                        spacing: 1

                        Cell {
                            objectName: "tableHeaderCell"
                            visible: !table.partAbove
                            columnWidth: column.width
                            fixedWidth: column.fixedWidth
                            height: table.headerHeight
                            text: column.col ? column.col.header : ""
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            color: table.colors.secondary
                        }
                        Repeater {
                            model: rows
                            delegate: Cell {
                                required property int index
                                columnWidth: column.width
                                fixedWidth: column.fixedWidth
                                height: table.rowHeight
                                text: column.cells[index] ?? ""
                                font.pixelSize: 13
                                color: table.colors.text
                            }
                        }
                    }
                }
            }
        }
    }

    // over the area, above its cells; a part of a table in parts moved scrolls the others
    // (`scrolled`)
    SidewaysWheel {
        area: flick
        x: flick.x
        y: flick.y
        width: flick.width
        height: flick.height
    }
}
