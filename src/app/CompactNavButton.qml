import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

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
    // a stop of the window's Tab chain (Space presses it); a click leaves the keyboard where it is
    AbstractButton {
        objectName: "navKey"
        anchors.fill: parent
        focusPolicy: Qt.TabFocus
        background: null
        contentItem: null
        onClicked: button.action()
        FocusRing { innerRadius: 8 }
    }
}
