import QtQuick

// One model's token totals: its name, then the total, input and output figures in a row.
Rectangle {
    id: card
    // {modelName, totalTokens, inputTokens, outputTokens}, the numbers as plain decimals.
    property var modelStat
    property color primary
    property color secondary

    implicitHeight: column.implicitHeight + 40
    radius: 6
    color: Qt.rgba(0.5, 0.5, 0.5, 0.05)

    Column {
        id: column
        x: 20
        y: 20
        width: card.width - 40
        spacing: 12
        Text {
            objectName: "modelName"
            width: parent.width
            text: card.modelStat.modelName
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: card.primary
            elide: Text.ElideRight
        }
        Row {
            spacing: 20
            Repeater {
                model: [["总 Token", card.modelStat.totalTokens], ["输入 Token", card.modelStat.inputTokens],
                        ["输出 Token", card.modelStat.outputTokens]]
                Row {
                    required property var modelData
                    required property int index
                    spacing: 20
                    Rectangle {
                        visible: index > 0
                        width: 1
                        height: 40
                        anchors.verticalCenter: parent.verticalCenter
                        color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Text {
                            text: modelData[0]
                            font.pixelSize: 12
                            color: card.secondary
                        }
                        Text {
                            objectName: "modelFigure"
                            text: modelData[1]
                            font.pixelSize: 20
                            font.bold: true
                            color: card.primary
                        }
                    }
                }
            }
        }
    }
}
