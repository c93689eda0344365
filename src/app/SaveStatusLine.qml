import QtQuick
import QtQuick.Controls.Basic

// The line that says saves cannot land (and why), then that they are in again.
Rectangle {
    id: root
    required property var status

    objectName: "saveStatusLine"
    visible: status !== null && status.line !== ""
    implicitWidth: Math.min(label.implicitWidth + 24, parent ? parent.width - 40 : 600)
    implicitHeight: label.implicitHeight + 12
    radius: 6
    color: status !== null && status.failing ? "#fdecc8" : "#d9f2dd"
    border.color: status !== null && status.failing ? "#f5a524" : "#46a758"

    Label {
        id: label
        objectName: "saveStatusText"
        anchors.fill: parent
        anchors.margins: 6
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        text: root.status !== null ? root.status.line : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: "#1c1c1c"
    }
}
