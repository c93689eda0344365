import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat
import Tegu.Views.Common

// The middle column: the group members strip, the message list, the running commands and
// the input area (attached images, the input, the toolbar).
Item {
    id: root
    required property ChatScreen screen
    property Component rowDelegate
    property Component runningCommandsBar
    property color cardColor: Qt.rgba(0.5, 0.5, 0.5, 0.05)
    // where the keyboard goes once a control of the column goes with it (see focus_hand_over.h)
    readonly property Item keyboardHome: editor.textArea
    readonly property var avatarColors: ({ blue: "#007AFF", green: "#34C759", orange: "#FF9500", purple: "#AF52DE",
                                           red: "#FF3B30", cyan: "#32ADE6", pink: "#FF2D55", yellow: "#FFCC00" })

    Column {
        anchors.fill: parent

        Item {
            id: memberStrip
            objectName: "memberStrip"
            visible: root.screen.isGroupChat
            width: parent.width
            height: visible ? 56 : 0
            Row {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Repeater {
                    model: root.screen.memberStrip
                    delegate: AbstractButton {
                        required property var modelData
                        objectName: "memberAvatar_" + modelData.name
                        width: 32; height: 32
                        FocusRing { innerRadius: 16 }
                        background: Rectangle { radius: 16; color: root.avatarColors[modelData.color] }
                        contentItem: Text {
                            text: modelData.initial
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            color: "white"
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                        }
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                        onClicked: root.screen.showGroupChatMembersConfig = true
                    }
                }
                AbstractButton {
                    objectName: "addMemberButton"
                    visible: root.screen.showsAddMember
                    width: 32; height: 32
                    FocusRing { innerRadius: 16 }
                    background: Rectangle { radius: 16; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
                    contentItem: Item { SymbolImage { anchors.centerIn: parent; name: "plus"; size: 14; color: "gray" } }
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    onClicked: root.screen.showGroupChatMembersConfig = true
                }
            }
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
        }

        MessageListView {
            width: parent.width
            height: parent.height - memberStrip.height - 10 - commands.height - inputArea.height
            screen: root.screen
            list: root.screen.messageList
            rowDelegate: root.rowDelegate
            cardColor: root.cardColor
        }

        Item { width: 1; height: 10 }

        // the bars below are made only while they have something to show
        Loader {
            id: commands
            width: parent.width
            active: root.screen.portRows.length > 0
            sourceComponent: root.runningCommandsBar
            height: item ? item.implicitHeight : 0
        }

        Column {
            id: inputArea
            objectName: "inputArea"
            width: parent.width

            Loader {
                active: root.screen.attachedImages.length > 0
                visible: active
                width: parent.width
                sourceComponent: ScrollView {
                    objectName: "attachedImages"
                    width: parent.width
                    height: 116
                    ScrollBar.horizontal.policy: ScrollBar.AsNeeded
                    Row {
                        x: 16
                        y: 8
                        spacing: 8
                        Repeater {
                            model: root.screen.attachedImages
                            delegate: Item {
                                required property string modelData
                                required property int index
                                width: 100; height: 100
                                // decoded once, off the main thread, at the size it is shown
                                Image {
                                    objectName: "attachedThumbnail_" + index
                                    anchors.fill: parent
                                    source: modelData
                                    sourceSize: Qt.size(parent.width, parent.height)
                                    asynchronous: true
                                    cache: true
                                    fillMode: Image.PreserveAspectCrop
                                    layer.enabled: false
                                }
                                AbstractButton {
                                    objectName: "removeImage_" + index
                                    x: parent.width - width + 6
                                    y: -6
                                    width: 18; height: 18
                                    background: Rectangle { radius: 9; color: Qt.rgba(0, 0, 0, 0.5) }
                                    contentItem: Item { SymbolImage { anchors.centerIn: parent; name: "xmark"; size: 10; color: "white" } }
                                    onClicked: root.screen.removeAttachedImage(index)
                                }
                            }
                        }
                    }
                }
            }

            Item {
                objectName: "imageWarning"
                visible: root.screen.showImageWarning
                width: parent.width
                height: visible ? warning.height + 8 : 0
                Rectangle {
                    id: warning
                    x: 16; y: 8
                    width: parent.width - 32
                    height: warningRow.implicitHeight + 24
                    radius: 8
                    color: Qt.rgba(1, 0.58, 0, 0.08)
                    Row {
                        id: warningRow
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        SymbolImage { name: "exclamationmark.triangle.fill"; color: "orange"; size: 13 }
                        Text { text: "当前模型不支持图像"; font.pixelSize: 13; color: "orange" }
                    }
                }
            }

            Item {
                width: parent.width
                height: editor.height
                TextEditorElement {
                    id: editor
                    objectName: "chatInput"
                    x: 16
                    width: parent.width - 32
                    controller: root.screen.input
                    placeholder: "在这里输入聊天内容"
                    fontSize: 14
                    frameHeight: 100
                    padding: 12
                    cornerRadius: 8
                    enabled: !root.screen.streaming
                    opacity: root.screen.streaming ? 0.6 : 1.0
                    // the input has the keyboard when the screen or another session is shown,
                    // as the chat is what one types to; an open sheet keeps it until it closes
                    readonly property string shownSession: root.screen.sessionKey
                    onShownSessionChanged: takeKeyboard()
                    Component.onCompleted: takeKeyboard()
                    // the session chosen in the sidebar: the current one too, which shows no other
                    Connections {
                        target: root.screen.sidebar
                        function onSessionChosen() { editor.takeKeyboard() }
                    }
                    // a search hit opened: its session shows it, and what is typed next lands here
                    Connections {
                        target: root.screen.search
                        function onCloseRequested() { editor.takeKeyboard() }
                    }
                    function takeKeyboard() {
                        const window = textArea.Window.window
                        for (let item = window ? window.activeFocusItem : null; item; item = item.parent) {
                            if (String(item).startsWith("QQuickPopupItem")) {
                                textArea.focus = true
                                return
                            }
                        }
                        textArea.forceActiveFocus()
                    }
                }
            }

            InputToolbar {
                x: 16
                width: parent.width - 32
                height: 54
                screen: root.screen
                cardColor: root.cardColor
            }
        }
    }
}
