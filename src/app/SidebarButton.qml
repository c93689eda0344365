import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// A labelled tab button of the regular layout's sidebar.
Rectangle {
    id: button
    property string icon
    property string title
    property bool isSelected: false
    property color foreground
    property color selectedBackground
    signal action()

    implicitHeight: Math.max(14, label.implicitHeight) + 16
    radius: 8
    color: isSelected ? selectedBackground : "transparent"

    Row {
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Item {
            width: 14
            height: label.implicitHeight
            SymbolIcon {
                anchors.centerIn: parent
                size: 14
                name: button.icon
                color: button.foreground
            }
        }
        Text {
            id: label
            text: button.title
            font.pixelSize: 13
            font.weight: Font.Medium
            color: button.foreground
        }
    }
    // a stop of the window's Tab chain (Space presses it); a click leaves the keyboard where it is
    AbstractButton {
        objectName: "navKey"
        anchors.fill: parent
        focusPolicy: Qt.TabFocus
        background: null
        contentItem: null
        onClicked: button.action()
        FocusRing { innerRadius: button.radius }
    }
}
