import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// A search row of the pickers: a magnifying glass and a borderless field on a rounded plate.
Rectangle {
    id: field
    property alias text: input.text
    property alias placeholderText: input.placeholderText
    property color secondary
    signal edited(string text)

    implicitHeight: input.implicitHeight + 24
    radius: 8
    color: palette.base

    Row {
        x: 12
        width: parent.width - 24
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        CatalogueSymbol {
            name: "magnifyingglass"
            color: field.secondary
            size: 13
            anchors.verticalCenter: parent.verticalCenter
        }
        InputField {
            id: input
            objectName: field.objectName + "Input"
            width: parent.width - 19
            padding: 0
            background: null
            font.pixelSize: 13
            anchors.verticalCenter: parent.verticalCenter
            onTextEdited: field.edited(text)
        }
    }
}
