import QtQuick
import QtQuick.Controls

// A table laid out column by column, scrolling sideways inside its own area.
Item {
    id: table
    property var columns: []
    property real minWidth: 120

    implicitHeight: flick.height + 12 + (hbar.visible ? hbar.height : 0)

    SystemPalette { id: pal }

    Flickable {
        id: flick
        y: 6
        width: table.width
        height: columnsRow.implicitHeight
        contentWidth: columnsRow.width
        contentHeight: columnsRow.implicitHeight
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.horizontal: ScrollBar {
            id: hbar
            policy: ScrollBar.AlwaysOn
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
                        height: headerCell.implicitHeight + 16
                        color: pal.base
                        Text {
                            id: headerCell
                            x: 8
                            y: 8
                            width: parent.width - 16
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
                                height: cell.implicitHeight + 16
                                Text {
                                    id: cell
                                    x: 8
                                    y: 8
                                    width: parent.width - 16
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
