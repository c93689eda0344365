import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// One saved round: its number, the user's message and the note on the model's answer.
Column {
    id: root
    property var round
    spacing: 8
    Label { text: root.round.title; font.pixelSize: 13; font.weight: Font.DemiBold; color: palette.highlight }
    Label { text: "用户"; font.pixelSize: 11; font.weight: Font.Medium; color: "gray" }
    Rectangle {
        width: parent.width
        height: userText.implicitHeight + 16
        radius: 6
        color: Qt.rgba(0.5, 0.5, 0.5, 0.08)
        TabbedText { id: userText; x: 8; y: 8; width: parent.width - 16; text: root.round.content; font.pixelSize: 12; color: palette.windowText }
    }
    Label { text: "AI 回复"; font.pixelSize: 11; font.weight: Font.Medium; color: "gray" }
    Rectangle {
        width: parent.width
        height: note.implicitHeight + 16
        radius: 6
        color: Qt.rgba(0.5, 0.5, 0.5, 0.08)
        Label { id: note; x: 8; y: 8; width: parent.width - 16; text: "将根据上述消息进行处理，以执行时为准"; wrapMode: Text.Wrap; font.pixelSize: 12; color: "gray" }
    }
}
