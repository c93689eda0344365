import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// The pill of the input toolbar's buttons: a symbol, a text and a chevron on the card colour.
// A click leaves the keyboard where it was (the input, mostly): what is typed once the pill's
// menu is closed goes there.
AbstractButton {
    id: pill
    FocusRing {}
    focusPolicy: Qt.TabFocus
    property string symbol
    property string label
    property real contentOpacity: 1.0
    property color fill: Qt.rgba(0.5, 0.5, 0.5, 0.05)
    leftPadding: 12
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    background: Rectangle { radius: 6; color: pill.fill }
    contentItem: Row {
        spacing: 4
        opacity: pill.contentOpacity
        SymbolImage {
            visible: pill.symbol.length > 0
            name: pill.symbol; size: 12; color: palette.placeholderText
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: pill.label
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: palette.placeholderText
            anchors.verticalCenter: parent.verticalCenter
        }
        SymbolImage {
            name: "chevron.down"; size: 10; color: palette.placeholderText
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
