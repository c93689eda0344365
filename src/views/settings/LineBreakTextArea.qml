import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// A multi-line text area of the settings' editors: Return alone inserts nothing; Shift-Return
// starts a new line (pasted text keeps its line breaks).
MultiLineTextArea {
    wrapMode: TextEdit.Wrap
    Keys.onReturnPressed: (event) => {
        if (event.modifiers & Qt.ShiftModifier)
            insert(cursorPosition, "\n")
        event.accepted = true
    }
    Keys.onEnterPressed: (event) => { event.accepted = true }
}
