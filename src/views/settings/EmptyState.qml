import QtQuick

// A centred two-line note where a list is empty.
Item {
    property string title
    property string detail
    property color tint

    implicitHeight: lines.implicitHeight + 80
    Column {
        id: lines
        anchors.centerIn: parent
        spacing: 8
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: title; font.pixelSize: 16; color: tint }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: detail; font.pixelSize: 13; color: tint }
    }
}
