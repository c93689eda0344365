import QtQuick

// One named figure: its title above its value, on the state's card background.
Rectangle {
    id: card
    property string title
    property string value
    // true: as wide as the row gives; false: as wide as the text.
    property bool fixedWidth: true
    property color background
    property color primary
    property color secondary

    implicitWidth: column.implicitWidth + 40
    implicitHeight: column.implicitHeight + 40
    radius: 6
    color: background

    Column {
        id: column
        x: 20
        y: 20
        width: card.fixedWidth ? card.width - 40 : implicitWidth
        spacing: 4
        Text {
            objectName: "cardTitle"
            width: parent.width
            text: card.title
            font.pixelSize: 13
            color: card.secondary
            elide: Text.ElideRight
        }
        Text {
            objectName: "cardValue"
            width: parent.width
            text: card.value
            font.pixelSize: 28
            font.bold: true
            color: card.primary
            elide: Text.ElideRight
        }
    }
}
