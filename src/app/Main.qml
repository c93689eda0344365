import QtQuick
import QtQuick.Controls.Basic
import Tegu.App
import Tegu.Views.Catalogues
import Tegu.Views.Common

// The one main window: no system title bar, at least 900 by 600.
ApplicationWindow {
    id: window
    required property ContentViewModel viewModel
    required property WindowController windowController
    required property MenuCommands menuCommands
    // The update checker, whose alerts show over whichever tab is open.
    required property var updateChecker
    // The agent picker, shown over the chat tab while it holds a selector.
    property AgentSelectorPresenter agentSelector: null
    // Saves that cannot land: the line while it lasts, and the quit's question; a store kept
    // aside at the start.
    property SaveStatus saveStatus: null

    title: "TEGU"
    flags: Qt.Window | Qt.FramelessWindowHint
    minimumWidth: 900
    minimumHeight: 600
    width: 1100
    height: 720
    color: viewModel.detailBackground

    palette.window: viewModel.palette.window
    palette.windowText: viewModel.palette.windowText
    palette.base: viewModel.palette.base
    palette.alternateBase: viewModel.palette.alternateBase
    palette.text: viewModel.palette.text
    palette.button: viewModel.palette.button
    palette.buttonText: viewModel.palette.buttonText
    palette.highlight: viewModel.palette.highlight
    palette.highlightedText: viewModel.palette.highlightedText
    palette.placeholderText: viewModel.palette.placeholderText
    palette.light: viewModel.palette.light
    palette.midlight: viewModel.palette.midlight
    palette.mid: viewModel.palette.mid
    palette.dark: viewModel.palette.dark
    palette.shadow: viewModel.palette.shadow
    palette.toolTipBase: viewModel.palette.toolTipBase
    palette.toolTipText: viewModel.palette.toolTipText

    WindowMoveArea {
        objectName: "moveArea"
        width: parent.width
        height: content.topAreaHeight
        window: window
        onMenuRequested: (position) => {
            applicationMenuLoader.active = true
            applicationMenuLoader.item.popup(position)
        }
    }

    ContentView {
        id: content
        // above the save line while it shows: it covers no control of any screen
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: saveLineBar.top
        viewModel: window.viewModel
        windowController: window.windowController
    }

    WindowResizeEdges {
        anchors.fill: parent
        window: window
    }

    UpdateAlert { checker: window.updateChecker }

    Item {
        id: saveLineBar
        objectName: "saveLineBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: saveLine.visible ? saveLine.height + 16 : 0
        SaveStatusLine {
            id: saveLine
            status: window.saveStatus
            anchors.centerIn: parent
        }
    }
    UnsavedQuitDialog { status: window.saveStatus }
    StoreSetAsideDialog {
        status: window.saveStatus
        onClosedWithoutFocus: Qt.callLater(() => content.giveScreenKeyboard())
    }

    Loader {
        objectName: "agentSelectorLoader"
        active: window.agentSelector !== null && window.agentSelector.selector !== null
        sourceComponent: AgentSelectorDialog { viewModel: window.agentSelector.selector }
    }

    // The application menu's two commands; Ctrl+, is the settings shortcut.
    Loader {
        id: applicationMenuLoader
        active: false
        sourceComponent: Menu {
            id: applicationMenu
            objectName: "applicationMenu"
            MenuEntry {
                objectName: "aboutMenuItem"
                text: "关于 TEGU"
                onTriggered: window.menuCommands.openAboutCommand()
            }
            MenuEntry {
                objectName: "settingsMenuItem"
                text: "设置"
                onTriggered: window.menuCommands.openSettingsCommand()
            }
        }
    }
    Shortcut {
        sequence: "Ctrl+,"
        context: Qt.ApplicationShortcut
        onActivated: window.menuCommands.openSettingsCommand()
    }
}
