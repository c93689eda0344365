import QtQuick

// A flat button around one symbol or label. The code block shows its copy and fold buttons
// on every block, and a streamed answer makes a block at each fence: this is made of a few
// plain items, where a styled control brought a dozen objects along.
Item {
    id: button

    default property alias content: holder.data
    property real padding: 0
    property real leftPadding: padding
    property real rightPadding: padding
    property real topPadding: padding
    property real bottomPadding: padding
    readonly property bool hovered: mouse.containsMouse
    readonly property bool pressed: mouse.pressed
    // Only the keyboard gives it the focus (a click does not): it is ringed whenever it has it.
    readonly property bool visualFocus: activeFocus

    signal clicked()

    implicitWidth: holder.childrenRect.width + leftPadding + rightPadding
    implicitHeight: holder.childrenRect.height + topPadding + bottomPadding

    // a Tab stop, pressed by Space or Return
    activeFocusOnTab: true
    Keys.onPressed: (event) => {
        const key = event.key
        if ((key === Qt.Key_Space || key === Qt.Key_Return || key === Qt.Key_Enter)
                && (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier) {
            event.accepted = true
            if (!event.isAutoRepeat)
                button.clicked()
        }
    }

    Accessible.role: Accessible.Button
    Accessible.focusable: true
    Accessible.onPressAction: button.clicked()

    Rectangle {
        anchors.fill: parent
        radius: 4
        visible: button.hovered || button.pressed
        color: Qt.rgba(0.5, 0.5, 0.5, button.pressed ? 0.3 : 0.15)
    }
    Item {
        id: holder
        x: button.leftPadding
        y: button.topPadding
        width: childrenRect.width
        height: childrenRect.height
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.clicked()
    }
    KeyboardRing {
        visible: button.visualFocus
    }
}
