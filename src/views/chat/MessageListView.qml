import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat

// The scrolling body of the chat: a faint placeholder while sessions switch, the greeting
// with its quick prompts for an empty session, else one row per shown message. Rows are
// made only near the visible area.
Item {
    id: root
    required property ChatScreen screen
    required property MessageListController list
    property Component rowDelegate
    property color cardColor: Qt.rgba(0.5, 0.5, 0.5, 0.05)

    Item {
        objectName: "switchingPlaceholder"
        anchors.fill: parent
        visible: root.list.switching
        Text {
            anchors.centerIn: parent
            text: "..."
            font.pixelSize: 13
            opacity: 0.2
            color: palette.placeholderText
        }
    }

    Item {
        objectName: "emptyState"
        anchors.fill: parent
        visible: !root.list.switching && !root.list.hasMessages
        Column {
            anchors.centerIn: parent
            spacing: 12
            Item { width: 1; height: 68 }
            Text { text: "Hi"; font.pixelSize: 18; color: palette.placeholderText }
            Text { text: "我有什么可以帮您？"; font.pixelSize: 24; color: palette.text }
            Item { width: 1; height: 10 }
            Row {
                spacing: 8
                Repeater {
                    model: root.list.quickPrompts
                    delegate: AbstractButton {
                        required property string modelData
                        required property int index
                        objectName: "quickPrompt_" + index
                        leftPadding: 24; rightPadding: 24; topPadding: 12; bottomPadding: 12
                        background: Rectangle { radius: 20; color: root.cardColor }
                        contentItem: Text { text: modelData; font.pixelSize: 13; color: palette.placeholderText }
                        onClicked: root.list.sendQuickPrompt(modelData)
                    }
                }
            }
        }
    }

    ListView {
        id: view
        objectName: "messageList"
        anchors.fill: parent
        visible: !root.list.switching && root.list.hasMessages
        model: root.list.rows
        spacing: 16
        topMargin: 20
        bottomMargin: 20
        clip: true
        // a small margin of ready rows: a session switch builds a screenful, not three
        cacheBuffer: 200
        reuseItems: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOff }
        delegate: root.rowDelegate
        Connections {
            target: root.list
            function onScrollToRow(row) {
                if (row >= 0)
                    view.positionViewAtIndex(row, ListView.End)
            }
        }
    }
}
