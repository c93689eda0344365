import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat
import Tegu.Views.GroupChat
import Tegu.Views.Common

// The group members sheet: one card per AI member of the current session; "保存" writes
// the list back, "取消" leaves the session as it was.
Popup {
    id: root
    property ChatScreen screen
    objectName: "groupChatMembersConfigDialog"
    modal: true
    width: 550
    // Centred as it stands with its list at the tallest, so that it grows and shrinks at its
    // foot only: 添加成员 stays under the pointer as members come and go, where a second click
    // would otherwise land on a card that moved there (its delete button).
    parent: Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: Math.max(0, Math.round((parent.height - (height - listAreaHeight + membersEditor.maxListHeight + 8)) / 2))
    readonly property real listAreaHeight: membersEditor.count === 0 ? emptyHint.height : membersEditor.listHeight + 8
    visible: true
    // Escape is "取消"; a click outside changes nothing
    closePolicy: Popup.CloseOnEscape
    onClosed: membersEditor.cancel()
    padding: 24
    focus: true

    GroupMembersEditor {
        id: membersEditor
        objectName: "groupMembersEditor"
        screen: root.screen
    }

    contentItem: Column {
        objectName: "membersSheetContent"
        spacing: 20
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "群聊成员配置"; font.pixelSize: 18; font.weight: Font.DemiBold; color: palette.text
        }
        Column {
            width: parent.width
            spacing: 8
            Item {
                width: parent.width
                height: addButton.implicitHeight
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "群聊成员"; font.pixelSize: 13; font.weight: Font.Medium; color: palette.text
                }
                SecondaryButton {
                    id: addButton
                    objectName: "addMember"
                    anchors.right: parent.right
                    text: "添加成员"
                    font.pixelSize: 12
                    padding: 4
                    horizontalPadding: 10
                    onClicked: membersEditor.addMember()
                }
            }
            Rectangle {
                id: emptyHint
                objectName: "membersEmptyHint"
                visible: membersEditor.count === 0
                width: parent.width
                height: emptyText.implicitHeight + 32
                radius: 6
                color: Qt.rgba(0.5, 0.5, 0.5, 0.1)
                Text {
                    id: emptyText
                    anchors.centerIn: parent
                    text: "暂无成员，请点击添加成员按钮"
                    font.pixelSize: 13
                    color: palette.placeholderText
                }
            }
            Rectangle {
                visible: membersEditor.count > 0
                width: parent.width
                height: membersEditor.listHeight + 8
                radius: 6
                color: palette.base
                border.color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
                border.width: 1
                clip: true
                // only the cards in view are made: a group can have many members
                ListView {
                    id: scroller
                    objectName: "membersList"
                    anchors.fill: parent
                    anchors.margins: 4
                    clip: true
                    spacing: 12
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {
                        policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                    }
                    model: membersEditor
                    delegate: MemberEditView {
                        x: 4
                        width: scroller.width - 8
                        editor: membersEditor
                    }
                    // the control that takes the keyboard (Tab) is scrolled wholly into view, so
                    // that the list follows the keyboard from member to member
                    function reveal(item) {
                        if (!item || !item.visible)
                            return
                        let inside = item
                        while (inside && inside !== scroller.contentItem)
                            inside = inside.parent
                        if (!inside)
                            return
                        // only its drawn part: a text area is cut by the frame it scrolls in
                        let from = item.mapToItem(scroller.contentItem, 0, 0).y
                        let to = from + item.height
                        for (let a = item.parent; a && a !== scroller.contentItem; a = a.parent) {
                            if (!a.clip)
                                continue
                            const y = a.mapToItem(scroller.contentItem, 0, 0).y
                            from = Math.max(from, y)
                            to = Math.min(to, y + a.height)
                        }
                        const top = from - 8
                        const bottom = to + 8
                        const first = scroller.originY
                        const last = Math.max(first, scroller.originY + scroller.contentHeight - scroller.height)
                        if (top < scroller.contentY)
                            scroller.contentY = Math.max(first, top)
                        else if (bottom > scroller.contentY + scroller.height)
                            scroller.contentY = Math.min(last, Math.min(top, bottom - scroller.height))
                    }
                    Connections {
                        target: scroller.Window.window
                        function onActiveFocusItemChanged() { scroller.reveal(scroller.Window.activeFocusItem) }
                    }
                }
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            SecondaryButton { objectName: "membersCancel"; text: "取消"; onClicked: membersEditor.cancel() }
            PrimaryButton { objectName: "membersSave"; text: "保存"; highlighted: true; onClicked: membersEditor.save() }
        }
    }
}
