import QtQuick
import QtQuick.Controls

// A combo box over a list of texts, drawn from the theme: framed on the field colour, its
// chosen entry in the text colour (an index below 0 shows nothing).
ComboBox {
    id: control
    // how the entries that do not fit are cut
    property int elide: Text.ElideRight
    font.pixelSize: 13
    leftPadding: 10
    rightPadding: 28
    implicitHeight: 28
    hoverEnabled: true
    contentItem: Text {
        objectName: "choiceText"
        text: control.displayText
        font: control.font
        color: control.palette.text
        opacity: control.enabled ? 1 : 0.5
        verticalAlignment: Text.AlignVCenter
        elide: control.elide
    }
    indicator: Text {
        x: control.width - width - 10
        y: (control.height - height) / 2
        text: "⌄"
        font.pixelSize: 14
        color: control.palette.placeholderText
    }
    background: Rectangle {
        implicitWidth: 160
        radius: 6
        color: control.palette.base
        border.width: 1
        border.color: control.activeFocus ? control.palette.highlight : Qt.rgba(0.5, 0.5, 0.5, control.hovered ? 0.6 : 0.4)
    }
    delegate: ItemDelegate {
        required property var modelData
        required property int index
        width: ListView.view ? ListView.view.width : control.width
        highlighted: control.highlightedIndex === index
        contentItem: Text {
            // the lists these boxes show are lists of texts
            text: modelData
            font: control.font
            color: highlighted ? control.palette.highlightedText : control.palette.text
            elide: control.elide
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle { color: highlighted ? control.palette.highlight : "transparent"; radius: 4 }
    }
    // The whole popup is given, not its background alone: writing `popup.background` reads the
    // popup while the box is being made, which begins making the popup then; a box dropped
    // before it completes (a sheet closed while its list makes a row) left that making open in
    // the engine.
    // Its height is the list's and the padding around it: the list inside the frame, every
    // entry whole when the window has the room, else as high as the window lets it and
    // scrolled.
    popup: Popup {
        y: control.height
        width: control.width
        padding: 1
        implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
        height: Math.min(implicitHeight, control.Window.height - topMargin - bottomMargin)
        topMargin: 6
        bottomMargin: 6
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.delegateModel
            currentIndex: control.highlightedIndex
            highlightMoveDuration: 0
            ScrollIndicator.vertical: ScrollIndicator {}
        }
        background: Rectangle {
            color: control.palette.base
            radius: 6
            border.width: 1
            border.color: Qt.rgba(0.5, 0.5, 0.5, 0.4)
        }
    }
}
