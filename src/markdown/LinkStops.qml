import QtQuick

// The links of a text edit, each a Tab stop over its text (its first line, for one that wraps):
// the keyboard follows a link with Space or Return. Made inside the text edit; the model is
// its links as TextEditDocument lists them.
Repeater {
    id: stops
    required property TextEdit text
    signal activated(string link)

    delegate: Item {
        id: stop
        required property var modelData
        objectName: "linkStop"
        readonly property string link: modelData.target
        // Only the keyboard gives it the focus: it is ringed whenever it has it.
        readonly property bool visualFocus: activeFocus
        // read again whenever the text is laid out anew
        readonly property rect first: {
            stops.text.width
            stops.text.contentHeight
            return stops.text.positionToRectangle(modelData.from)
        }
        readonly property rect last: {
            stops.text.width
            stops.text.contentHeight
            return stops.text.positionToRectangle(modelData.to)
        }
        x: first.x
        y: first.y
        width: Math.max(1, (last.y === first.y ? last.x : stops.text.width - stops.text.rightPadding) - first.x)
        height: first.height

        activeFocusOnTab: true
        Keys.onPressed: (event) => {
            const key = event.key
            if ((key === Qt.Key_Space || key === Qt.Key_Return || key === Qt.Key_Enter)
                    && (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier) {
                event.accepted = true
                if (!event.isAutoRepeat)
                    stops.activated(stop.link)
            }
        }
        Accessible.role: Accessible.Link
        Accessible.name: stops.text.getText(modelData.from, modelData.to)
        Accessible.focusable: true
        Accessible.onPressAction: stops.activated(stop.link)

        KeyboardRing {
            visible: stop.visualFocus
            anchors.margins: -3
            radius: 4
        }
    }
}
