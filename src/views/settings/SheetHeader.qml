import QtQuick
import Tegu.Views.Settings

// A sheet's title at the left and its close button ("xmark") at the right, over a divider.
Column {
    id: header
    property string title
    property color secondary
    property string closeName: "closeSheetButton"
    signal closeClicked()

    width: parent ? parent.width : 0
    spacing: 12
    Item {
        width: parent.width
        height: heading.implicitHeight
        Text {
            id: heading
            text: header.title
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: header.palette.text
        }
        CardIconButton {
            objectName: header.closeName
            anchors.right: parent.right
            anchors.verticalCenter: heading.verticalCenter
            symbol: "xmark"
            tint: header.secondary
            onClicked: header.closeClicked()
        }
    }
    Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
}
