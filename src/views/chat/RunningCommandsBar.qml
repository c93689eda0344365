import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat

// The commands of the current session that still run, one row per port a command listens
// on: its process id and a local address that opens in the browser. No ports, no room.
Item {
    id: root
    required property ChatScreen screen
    readonly property var rows: screen.portRows

    objectName: "runningCommandsBar"
    implicitHeight: rows.length > 0 ? 40 + 8 : 0
    visible: rows.length > 0

    Rectangle {
        x: 16
        y: 4
        width: parent.width - 32
        height: 40
        radius: 6
        color: Qt.rgba(0.5, 0.5, 0.5, 0.1)
        clip: true

        ScrollView {
            anchors.fill: parent
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            Column {
                x: 8
                y: 8
                spacing: 4
                Repeater {
                    model: root.rows
                    delegate: Row {
                        required property var modelData
                        objectName: "portRow_" + modelData.port
                        leftPadding: 4; rightPadding: 4; topPadding: 2; bottomPadding: 2
                        spacing: 4
                        Text {
                            text: modelData.processId + " ·"
                            font.pixelSize: 11
                            color: palette.placeholderText
                        }
                        Text {
                            objectName: "portLink"
                            visible: modelData.url.length > 0
                            text: modelData.url
                            font.pixelSize: 11
                            color: "#007AFF"
                            HoverHandler { cursorShape: Qt.PointingHandCursor }
                            TapHandler { onTapped: Qt.openUrlExternally(modelData.url) }
                        }
                    }
                }
            }
        }
    }
}
