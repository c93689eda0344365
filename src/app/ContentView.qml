import QtQuick
import Tegu.App
import Tegu.Views.Chat
import Tegu.Views.GroupChat

// The main window's content: one of the four screens, in the regular layout (sidebar)
// or the compact layout (floating icon row), as the view model says.
Item {
    id: content
    required property ContentViewModel viewModel
    required property WindowController windowController

    // Height of the top strip that moves the window and holds its controls.
    readonly property int topAreaHeight: 40

    function closeWindow() { windowController.performKeyWindowAction(WindowController.PerformClose) }
    function minimizeWindow() { windowController.performKeyWindowAction(WindowController.Miniaturize) }
    // The shown screen takes the keyboard where it was left with no control: as the screen
    // moves into a layout's slot (the chat its input), and as a screen is shown in place of
    // one that held it (Ctrl+, from the chat input), so that Tab goes on in the screen.
    function keepScreenKeyboard(shownAnew) {
        const focused = Window.activeFocusItem
        if ((shownAnew || screenLoader.focus) && (focused === null || focused === content.parent || focused === Window.contentItem))
            screenLoader.forceActiveFocus()
    }

    // The shown screen takes the keyboard (a notice over it closed).
    function giveScreenKeyboard() { screenLoader.forceActiveFocus() }

    // Screens come from their own modules as they are built; each is created afresh
    // whenever its tab is selected. The screens of the other tabs are named by address, so
    // their modules' types are loaded when the tab is first shown, not with the window.
    Component {
        id: chatScreen
        ChatScreenView {
            objectName: "chatScreen"
            membersSheet: Component { GroupChatMembersConfigDialog {} }
        }
    }
    Component {
        id: actionsScreen
        Loader {
            objectName: "actionsScreen"
            source: "qrc:/qt/qml/Tegu/Views/Actions/ActionsView.qml"
        }
    }
    Component {
        id: statisticsScreen
        Loader {
            objectName: "statisticsScreen"
            source: "qrc:/qt/qml/Tegu/Views/Statistics/StatisticsView.qml"
        }
    }
    Component {
        id: settingsScreen
        Loader {
            objectName: "settingsScreen"
            source: "qrc:/qt/qml/Tegu/Views/Settings/SettingsView.qml"
        }
    }

    Component {
        id: regularLayout
        Item {
            objectName: "regularLayout"
            readonly property Item detailSlot: regularSlot
            Rectangle {
                id: sidebar
                objectName: "sidebar"
                width: 100
                height: parent.height
                color: content.viewModel.sidebarBackground

                Column {
                    width: parent.width
                    Row {
                        topPadding: 8
                        WindowOper {
                            onClose: content.closeWindow()
                            onMinimize: content.minimizeWindow()
                        }
                    }
                    Text {
                        objectName: "sidebarTitle"
                        width: parent.width - 24
                        x: 12
                        topPadding: 8
                        bottomPadding: 24
                        horizontalAlignment: Text.AlignHCenter
                        text: "Tegu"
                        font.pixelSize: 18
                        font.bold: true
                        color: content.viewModel.primaryColor
                    }
                    Column {
                        x: 6
                        width: parent.width - 12
                        spacing: 6
                        Repeater {
                            model: content.viewModel.tabs
                            SidebarButton {
                                required property var modelData
                                required property int index
                                objectName: "sidebarButton" + index
                                width: parent.width
                                icon: modelData.icon
                                title: modelData.title
                                isSelected: content.viewModel.selectedTab === index
                                foreground: isSelected ? content.viewModel.accentColor
                                                       : content.viewModel.unselectedForeground
                                selectedBackground: content.viewModel.selectedButtonBackground
                                onAction: content.viewModel.selectTab(index)
                            }
                        }
                    }
                }
            }
            Rectangle {
                objectName: "divider"
                x: sidebar.width
                width: 1
                height: parent.height
                color: content.viewModel.dividerColor
            }
            Item {
                id: regularSlot
                objectName: "detailSlot"
                x: sidebar.width + 1
                width: parent.width - x
                height: parent.height
            }
        }
    }

    Component {
        id: compactLayout
        Item {
            objectName: "compactLayout"
            readonly property Item detailSlot: compactSlot
            Item {
                id: compactSlot
                objectName: "detailSlot"
                anchors.fill: parent
            }
            Row {
                objectName: "compactNav"
                anchors.left: parent.left
                anchors.bottom: parent.bottom
                leftPadding: 8
                rightPadding: 8
                Row {
                    width: 144
                    height: 50
                    Repeater {
                        model: content.viewModel.tabs
                        CompactNavButton {
                            required property var modelData
                            required property int index
                            objectName: "compactButton" + index
                            width: 36
                            anchors.verticalCenter: parent.verticalCenter
                            icon: modelData.icon
                            isSelected: content.viewModel.selectedTab === index
                            foreground: isSelected ? content.viewModel.accentColor
                                                   : content.viewModel.unselectedForeground
                            onAction: content.viewModel.selectTab(index)
                        }
                    }
                }
            }
            // Centred where the sidebar puts its controls, at the top-left corner.
            WindowOper {
                x: 26 - width / 2
                y: 24 - height / 2
                onClose: content.closeWindow()
                onMinimize: content.minimizeWindow()
            }
        }
    }

    Loader {
        id: layoutLoader
        objectName: "layoutLoader"
        anchors.fill: parent
        sourceComponent: content.viewModel.compact ? compactLayout : regularLayout
    }

    // The shown screen lives beside the layouts and moves into the slot of whichever is
    // loaded, so a change of layout keeps the screen and where the user was in it.
    Rectangle {
        objectName: "detail"
        parent: layoutLoader.item ? layoutLoader.item.detailSlot : content
        anchors.fill: parent
        color: content.viewModel.detailBackground
        // Moved into a layout's slot (as the window is made, and as the layout changes) the
        // screen keeps the keyboard it had (the chat its input): the slot lies in the layout's
        // loader, a focus scope that had none of it, and the keyboard was left with no control.
        onParentChanged: Qt.callLater(content.keepScreenKeyboard, false)
        Loader {
            id: screenLoader
            objectName: "screenLoader"
            anchors.fill: parent
            sourceComponent: [chatScreen, actionsScreen, statisticsScreen,
                              settingsScreen][content.viewModel.selectedTab]
            onLoaded: Qt.callLater(content.keepScreenKeyboard, true)
            // Holding the keyboard itself (no control of the screen has it), the screen's first
            // or last Tab stop is next: Qt would go on from the window's top, as the loader is
            // no Tab stop. A control's own Tab passes by here unanswered.
            Keys.onPressed: (event) => {
                const tab = event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab
                if (!tab || (event.modifiers & ~Qt.ShiftModifier) || screenLoader.Window.activeFocusItem !== screenLoader)
                    return
                const forward = event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier)
                const next = screenLoader.nextItemInFocusChain(forward)
                for (let item = next; item; item = item.parent) {
                    if (item === screenLoader) {
                        next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                        event.accepted = true
                        return
                    }
                }
            }
        }
    }
}
