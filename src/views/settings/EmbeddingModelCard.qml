import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings

// The one embedding model: name, kind badge, identifier, endpoint, test, edit and delete.
CardFrame {
    id: card
    required property var model
    required property ConnectionTest test
    required property color secondary
    signal testPressed()
    signal editPressed()
    signal deletePressed()

    objectName: "embeddingModelCard"
    Item {
        width: parent.width
        height: Math.max(info.implicitHeight, buttons.implicitHeight)
        Column {
            id: info
            width: parent.width - buttons.width - 16
            spacing: 8
            Text { text: card.model.name; font.pixelSize: 16; font.weight: Font.DemiBold; color: card.palette.text }
            Row {
                width: parent.width
                spacing: 8
                Rectangle {
                    width: kind.implicitWidth + 16
                    height: kind.implicitHeight + 4
                    radius: 4
                    color: "orange"
                    Text { id: kind; anchors.centerIn: parent; text: card.model.kind; font.pixelSize: 12; font.weight: Font.Medium; color: "white" }
                }
                Text { text: card.model.model; font.pixelSize: 13; color: card.secondary }
                Text { text: "•"; font.pixelSize: 13; color: card.secondary }
                Text {
                    text: card.model.address
                    font.pixelSize: 13
                    color: card.secondary
                    elide: Text.ElideRight
                    width: Math.max(40, parent.width - x)
                }
            }
        }
        Row {
            id: buttons
            anchors.right: parent.right
            spacing: 8
            TestButton { test: card.test; secondary: card.secondary; onPressed: card.testPressed() }
            CardIconButton { symbol: "pencil"; tint: card.secondary; help: "编辑"; onClicked: card.editPressed() }
            CardIconButton { symbol: "trash"; tint: "#ff3b30"; help: "删除"; onClicked: card.deletePressed() }
        }
    }
    TestResultLine { test: card.test }
}
