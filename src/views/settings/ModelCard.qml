import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings

// One chat model: name and default badge, identifier, capabilities, endpoint, and its actions.
CardFrame {
    id: card
    required property var model
    required property ConnectionTest test
    required property color secondary
    required property color accent
    signal testPressed()
    signal editPressed()
    signal deletePressed()
    signal setDefaultPressed()

    objectName: "modelCard"
    Item {
        width: parent.width
        height: Math.max(info.implicitHeight, buttons.implicitHeight)
        Column {
            id: info
            width: parent.width - buttons.width - 16
            spacing: 8
            Row {
                spacing: 8
                Text {
                    text: card.model.name
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    color: card.palette.text
                }
                Rectangle {
                    visible: card.model.isDefault
                    anchors.verticalCenter: parent.verticalCenter
                    width: badge.implicitWidth + 16
                    height: badge.implicitHeight + 4
                    radius: 4
                    color: card.accent
                    Text {
                        id: badge
                        anchors.centerIn: parent
                        text: "默认"
                        font.pixelSize: 11
                        font.weight: Font.Medium
                        color: "white"
                    }
                }
            }
            Row {
                width: parent.width
                spacing: 8
                Text { id: modelId; text: card.model.model; font.pixelSize: 13; color: card.secondary }
                Text { text: "•"; font.pixelSize: 13; color: card.secondary }
                SettingsSymbol { visible: card.model.supportsText; name: "text.alignleft"; size: 10; color: card.secondary; anchors.verticalCenter: parent.verticalCenter }
                SettingsSymbol { visible: card.model.supportsImage; name: "photo"; size: 10; color: card.secondary; anchors.verticalCenter: parent.verticalCenter }
                SettingsSymbol { visible: card.model.toolCall; name: "wrench.fill"; size: 11; color: card.secondary; anchors.verticalCenter: parent.verticalCenter }
                SettingsSymbol { visible: card.model.reasoning; name: "lightbulb"; size: 11; color: card.secondary; anchors.verticalCenter: parent.verticalCenter }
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
            CardIconButton {
                objectName: "setDefaultButton"
                visible: !card.model.isDefault
                symbol: "star"
                tint: card.accent
                help: "设为默认模型"
                onClicked: card.setDefaultPressed()
            }
            TestButton {
                objectName: "testButton"
                test: card.test
                secondary: card.secondary
                onPressed: card.testPressed()
            }
            CardIconButton { objectName: "editButton"; symbol: "pencil"; tint: card.secondary; help: "编辑"; onClicked: card.editPressed() }
            CardIconButton { objectName: "deleteButton"; symbol: "trash"; tint: "#ff3b30"; help: "删除"; onClicked: card.deletePressed() }
        }
    }
    TestResultLine { test: card.test }
}
