import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat
import Tegu.Views.Common

// The multi-line text field: Return goes to the controller (only Shift-Return breaks the
// line), composing text stays in the field, and the controller's suggestions rise above
// the caret.
Item {
    id: root
    required property SuggestionEditor controller
    property string placeholder
    property real fontSize: 14
    property real frameHeight: 100
    property real padding: 8
    property real cornerRadius: 6
    property color backgroundColor: palette.base
    // the frame takes the accent while the field has the keyboard, as a one-line field's does
    property color borderColor: edit.activeFocus ? palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.3)
    property real borderWidth: 1
    property alias textArea: edit

    implicitHeight: frameHeight + 2 * padding

    Rectangle {
        id: box
        anchors.fill: parent
        radius: root.cornerRadius
        color: root.backgroundColor
        border.color: root.borderColor
        border.width: root.borderWidth

        Flickable {
            id: flick
            anchors.fill: parent
            anchors.margins: root.padding
            contentWidth: width
            contentHeight: edit.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            function ensureVisible(r) {
                if (contentY >= r.y)
                    contentY = r.y
                else if (contentY + height <= r.y + r.height)
                    contentY = r.y + r.height - height
            }

            TextEdit {
                id: edit
                objectName: "editorText"
                activeFocusOnTab: true
                width: flick.width
                // the whole box takes the click that gives the field the keyboard
                height: Math.max(contentHeight, flick.height)
                wrapMode: TextEdit.Wrap
                font.pixelSize: root.fontSize
                color: palette.text
                selectByMouse: true
                persistentSelection: false
                textFormat: TextEdit.PlainText
                // a typed tab shows where it stands, as in the other multi-line fields: Qt's
                // fixed stop of 80 pixels takes a few tabs past the line's end, unseen there
                tabStopDistance: 4 * tabMetrics.averageCharacterWidth
                FontMetrics { id: tabMetrics; font: edit.font }
                onCursorRectangleChanged: {
                    flick.ensureVisible(cursorRectangle)
                    root.controller.cursorRect = cursorRectangle
                }
                // committed text only: the preedit is not part of text
                onTextChanged: {
                    if (!root.syncing)
                        root.controller.textEdited(text, cursorPosition, inputMethodComposing)
                }
                onCursorPositionChanged: root.controller.cursorMoved(cursorPosition)
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                        event.accepted = root.controller.returnPressed((event.modifiers & Qt.ShiftModifier) !== 0)
                    } else if (event.key === Qt.Key_Up) {
                        event.accepted = root.controller.upPressed()
                    } else if (event.key === Qt.Key_Down) {
                        event.accepted = root.controller.downPressed()
                    }
                }
            }
        }
    }

    property bool syncing: false
    function showOwnerText() {
        const u = controller.updateFromOwner(edit.text, edit.inputMethodComposing, edit.cursorPosition)
        if (!u.apply)
            return
        syncing = true
        edit.text = u.text
        syncing = false
        if (u.cursorPosition >= 0)
            edit.cursorPosition = u.cursorPosition
        controller.textEdited(edit.text, edit.cursorPosition, false)
    }
    Connections {
        target: root.controller
        function onTextChanged() { root.showOwnerText() }
    }
    Component.onCompleted: showOwnerText()

    Text {
        objectName: "placeholder"
        visible: root.controller.text.length === 0 && edit.preeditText.length === 0
        text: root.placeholder
        font.pixelSize: root.fontSize
        color: palette.placeholderText
        opacity: 0.5
        x: root.padding + 4
        y: root.padding
    }

    Rectangle {
        objectName: "suggestionList"
        visible: root.controller.suggestionsShown
        // read again as the caret moves and the rows change: the list rises above the caret
        readonly property point offset: {
            root.controller.cursorRect
            root.controller.shownRowCount
            return root.controller.listOffset(root.padding)
        }
        x: offset.x
        y: offset.y
        z: 10
        // as wide as the widest title, up to 200, read again when the rows change (the flag is
        // told with them); as high as the rows shown at once, each of one line
        width: {
            root.controller.suggestionsShown
            return root.controller.listWidth(titleFont.font)
        }
        height: rows.height
        radius: 8
        color: "#FFFFFF"
        FontMetrics { id: titleFont; font.pixelSize: 12 }
        readonly property real rowHeight: Math.ceil(titleFont.height) + 8
        // Only the rows in view are made: quick phrases and members can be many. The list
        // shows the controller's rows at once and scrolls the others in as the arrows reach them.
        ListView {
            id: rows
            objectName: "suggestionRows"
            width: parent.width
            height: root.controller.shownRowCount * parent.rowHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // the rows stay while the arrows move the choice
            model: KeyedRowModel { rows: root.controller.suggestionTitles }
            currentIndex: root.controller.selectedIndex
            onCurrentIndexChanged: if (currentIndex >= 0) positionViewAtIndex(currentIndex, ListView.Contain)
            delegate: Rectangle {
                required property int index
                required property string modelData
                objectName: "suggestion_" + index
                width: rows.width
                height: rows.parent.rowHeight
                // white on blue when highlighted, else the text colours of the field's appearance
                color: index === root.controller.selectedIndex ? "#0A84FF" : palette.base
                Text {
                    id: label
                    objectName: "suggestionTitle_" + index
                    x: 8
                    y: 4
                    width: parent.width - 16
                    text: modelData
                    elide: Text.ElideRight
                    font: titleFont.font
                    color: index === root.controller.selectedIndex ? "white" : palette.text
                }
                MouseArea { anchors.fill: parent; onClicked: root.controller.acceptSuggestion(index) }
            }
        }
    }
}
