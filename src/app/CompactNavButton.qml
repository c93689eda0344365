import QtQuick

// An icon-only tab button of the compact layout's floating row.
Item {
    id: button
    property string icon
    property bool isSelected: false
    property color foreground
    signal action()

    height: 40

    SymbolIcon {
        anchors.centerIn: parent
        size: 14
        name: button.icon
        color: button.foreground
    }
    MouseArea {
        anchors.fill: parent
        onClicked: button.action()
    }
}
