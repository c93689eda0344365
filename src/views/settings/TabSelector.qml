import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// A segmented selector: one plain button per label, the chosen one in the accent colour on
// a faint accent plate.
Row {
    id: selector
    property var labels: []
    property int currentIndex: -1
    property color accent: palette.highlight
    // each button's object name is this followed by its label
    property string namePrefix: "tab_"
    signal activated(int index)

    spacing: 4
    Repeater {
        model: selector.labels
        delegate: AbstractButton {
            required property int index
            required property string modelData
            objectName: selector.namePrefix + modelData
            leftPadding: 12
            rightPadding: 12
            topPadding: 5
            bottomPadding: 5
            // one height whatever font draws the label (Latin and CJK labels side by side)
            implicitHeight: 28
            hoverEnabled: true
            background: Rectangle {
                radius: 6
                color: index === selector.currentIndex ? Qt.alpha(selector.accent, 0.15) : "transparent"
            }
            contentItem: Text {
                text: modelData
                font.pixelSize: 13
                verticalAlignment: Text.AlignVCenter
                color: index === selector.currentIndex ? selector.accent : selector.palette.text
            }
            onClicked: selector.activated(index)
            FocusRing {}
            HoverHandler { cursorShape: Qt.PointingHandCursor }
        }
    }
}
