import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// The multi-line editor of the settings dialogs: a plain Return does nothing, Shift-Return
// starts a new line, pasted text keeps its line breaks. `edited` reports every change.
Rectangle {
    id: editor
    property string text
    property string placeholder
    property int pixelSize: 14
    property bool monospaced: false
    property alias area: area
    signal edited(string text)

    implicitHeight: 80
    radius: 6
    color: palette.base
    border.width: 1
    border.color: area.frameColor

    ScrollView {
        anchors.fill: parent
        anchors.margins: 1
        MultiLineTextArea {
            id: area
            objectName: editor.objectName + "Area"
            padding: 8
            text: editor.text
            placeholderText: editor.placeholder
            font.pixelSize: editor.pixelSize
            font.family: editor.monospaced ? "monospace" : font.family
            wrapMode: TextEdit.Wrap
            selectByMouse: true
            background: null
            color: editor.palette.text
            onTextChanged: if (text !== editor.text) editor.edited(text)
            Keys.onReturnPressed: (event) => {
                if (event.modifiers & Qt.ShiftModifier)
                    insert(cursorPosition, "\n")
                event.accepted = true
            }
            Keys.onEnterPressed: (event) => { event.accepted = true }
        }
    }
}
