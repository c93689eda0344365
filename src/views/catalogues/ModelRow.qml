import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// One model of a picker: its name, the badges of what it can do, and a check mark when chosen.
// The whole rounded rectangle takes the click.
AbstractButton {
    id: row
    required property string name
    required property bool selected
    FocusRing {}
    property var badges: []
    property color secondary
    property color accent

    padding: 12
    hoverEnabled: true
    background: Rectangle {
        radius: 8
        color: row.selected ? Qt.alpha(row.accent, 0.1) : row.palette.base
        border.width: 1
        border.color: row.selected ? row.accent : Qt.rgba(0.5, 0.5, 0.5, 0.2)
    }
    contentItem: Item {
        implicitHeight: Math.max(texts.implicitHeight, check.height)
        Column {
            id: texts
            spacing: 4
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - (check.visible ? check.width + 12 : 0)
            Text {
                text: row.name
                font.pixelSize: 13
                font.weight: Font.Medium
                color: row.palette.text
                width: parent.width
                elide: Text.ElideRight
            }
            Row {
                objectName: "badgeLine"
                visible: row.badges.length > 0
                spacing: 8
                Repeater {
                    model: row.badges
                    Row {
                        required property var modelData
                        spacing: 2
                        CatalogueSymbol { name: modelData.symbol; color: row.secondary; size: 10; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: modelData.text; font.pixelSize: 10; color: row.secondary }
                    }
                }
            }
        }
        CatalogueSymbol {
            id: check
            visible: row.selected
            name: "checkmark.circle.fill"
            color: row.accent
            size: 16
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
