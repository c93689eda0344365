import QtQuick
import QtQuick.Controls
import Tegu.Views.Common
import Tegu.Views.Catalogues
import Tegu.Views.Settings

// The settings tab: the sections in a sidebar, the selected section's title with its add
// buttons, and its page. Made anew each time the tab is shown.
Item {
    id: root
    objectName: "settingsView"

    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property color secondary: palette.placeholderText
    readonly property color accent: palette.highlight
    readonly property color cardFill: palette.base
    // the header buttons' plate: cards' grey, seen on the white page as on the dark one
    readonly property color headerPlate: dark ? Qt.rgba(1, 1, 1, 0.1) : Qt.rgba(0.5, 0.5, 0.5, 0.05)

    SettingsViewModel { id: viewModel }
    // The page of each section key; a section without one shows only its title.
    readonly property var pages: ({
        "models": modelsPage,
        "mcp": mcpPage,
        "general": generalPage,
        "modelGateways": gatewaysPage,
        "about": aboutPage,
        "audio": audioPage,
        "chat": chatPage,
        "tools": toolsPage,
        "skills": skillsPage,
        "agents": agentsPage,
        "memory": memoryPage,
        "connections": connectionsPage,
        "acp": acpPage
    })
    property alias viewModel: viewModel
    Component.onCompleted: viewModel.handleAppear()

    Connections {
        target: viewModel.modelForm
        function onPresentRequested() { modelDialog.open() }
    }
    Connections {
        target: viewModel.embeddingForm
        function onPresentRequested() { embeddingDialog.open() }
    }

    Rectangle {
        id: sidebar
        objectName: "settingsSidebar"
        width: 160
        height: parent.height
        color: root.dark ? "#2A2A2A" : Qt.rgba(0.5, 0.5, 0.5, 0.05)
        ListView {
            objectName: "sectionList"
            anchors.fill: parent
            // the rows keep their place; the margins inside the list leave room for a row's
            // ring, which the list's clip would cut
            anchors.topMargin: 36
            anchors.bottomMargin: 4 + (viewModel.compact ? 50 : 0)
            topMargin: 4
            bottomMargin: 4
            leftMargin: 8
            rightMargin: 8
            spacing: 4
            clip: true
            model: viewModel.sectionLabels
            delegate: AbstractButton {
                required property int index
                required property string modelData
                objectName: "section_" + viewModel.sectionKeys[index]
                width: ListView.view.width - 16
                leftPadding: 12
                rightPadding: 12
                topPadding: 8
                bottomPadding: 8
                hoverEnabled: true
                FocusRing {}
                background: Rectangle {
                    radius: 6
                    color: index === viewModel.selectedSection ? Qt.alpha(root.accent, 0.1) : "transparent"
                }
                contentItem: Text {
                    text: modelData
                    font.pixelSize: 13
                    elide: Text.ElideRight
                    color: root.palette.text
                }
                onClicked: viewModel.selectedSection = index
                HoverHandler { cursorShape: Qt.PointingHandCursor }
            }
        }
    }

    Item {
        anchors.left: sidebar.right
        anchors.right: parent.right
        height: parent.height

        Item {
            id: header
            width: parent.width
            height: 40 + Math.max(title.implicitHeight, headerButtons.implicitHeight)
            Text {
                id: title
                objectName: "sectionTitle"
                x: 30
                anchors.verticalCenter: parent.verticalCenter
                text: viewModel.sectionTitle
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: root.palette.text
            }
            Row {
                id: headerButtons
                anchors.right: parent.right
                anchors.rightMargin: 30
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                PlainHeaderButton {
                    objectName: "authProviderListButton"
                    visible: viewModel.sectionKeys[viewModel.selectedSection] === "models"
                    text: "一键授权"
                    plate: root.headerPlate
                    foreground: root.secondary
                    onClicked: viewModel.showingAuthProviderList = true
                }
                PlainHeaderButton {
                    objectName: "pickModelButton"
                    visible: viewModel.sectionKeys[viewModel.selectedSection] === "models"
                    symbol: "list.bullet.circle"
                    text: "选择添加模型"
                    plate: root.headerPlate
                    foreground: root.secondary
                    onClicked: viewModel.showingModelSelector = true
                }
                PlainHeaderButton {
                    objectName: "addCustomModelButton"
                    visible: viewModel.sectionKeys[viewModel.selectedSection] === "models"
                    symbol: "plus"
                    text: "添加自定义模型"
                    plate: root.headerPlate
                    foreground: root.secondary
                    onClicked: modelDialog.open()
                }
                PlainHeaderButton {
                    objectName: "addMCPServiceButton"
                    visible: viewModel.sectionKeys[viewModel.selectedSection] === "mcp"
                    symbol: "plus"
                    text: "添加 MCP 服务"
                    plate: root.headerPlate
                    foreground: root.secondary
                    onClicked: viewModel.mcpPage.form.showing = true
                }
                PlainHeaderButton {
                    objectName: "mcpJsonButton"
                    visible: viewModel.sectionKeys[viewModel.selectedSection] === "mcp"
                    symbol: "curlybraces"
                    text: "JSON 模式"
                    plate: root.headerPlate
                    foreground: root.secondary
                    onClicked: viewModel.mcpPage.jsonEditor.open()
                }
                PlainHeaderButton {
                    objectName: "addConnectionButton"
                    visible: viewModel.sectionKeys[viewModel.selectedSection] === "connections"
                    symbol: "plus"
                    text: "新增网站连接"
                    plate: root.headerPlate
                    foreground: root.secondary
                    onClicked: pageLoader.item.model.showingAddConnection = true
                }
                PlainHeaderButton {
                    objectName: "addGatewayButton"
                    visible: viewModel.sectionKeys[viewModel.selectedSection] === "modelGateways"
                    symbol: "plus"
                    text: "新增模型网关"
                    plate: root.headerPlate
                    foreground: root.secondary
                    onClicked: viewModel.gatewaysPage.form.openAdd()
                }
            }
        }
        Rectangle { id: divider; anchors.top: header.bottom; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

        ScrollView {
            id: scroll
            objectName: "settingsScroll"
            anchors.top: divider.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            contentWidth: availableWidth
            // the page with its margin above and below, so that its end scrolls fully into view
            contentHeight: pageLoader.height + 2 * pageLoader.y
            // The window's resize edge (5 px) runs down this view's right side: the bar stands
            // left of it, so that a drag on the handle scrolls instead of resizing the window.
            ScrollBar.vertical: ScrollBar {
                parent: scroll
                x: scroll.mirrored ? 0 : scroll.width - width - 6
                y: scroll.topPadding
                height: scroll.availableHeight
                active: scroll.ScrollBar.horizontal.active
            }
            Loader {
                id: pageLoader
                objectName: "settingsPageLoader"
                x: 30
                y: 30
                width: parent.width - 60
                sourceComponent: root.pages[viewModel.sectionKeys[viewModel.selectedSection]] || emptyPage
                // each section opens at its top
                onLoaded: scroll.contentItem.contentY = 0
            }
            // a control of the page that takes the focus (Tab) is scrolled wholly into view; not
            // where the focus falls back to when its control went (a row deleted or let go of):
            // the page's loader or a row's scope, hidden or never a Tab stop
            function reveal(item) {
                if (!item || !item.visible || !item.activeFocusOnTab)
                    return
                let inside = item
                while (inside && inside !== pageLoader)
                    inside = inside.parent
                if (!inside || !pageLoader.item)
                    return
                const flick = scroll.contentItem
                const at = item.mapToItem(pageLoader, 0, 0)
                const top = pageLoader.y + at.y - 12
                const bottom = pageLoader.y + at.y + item.height + 12
                const most = Math.max(0, flick.contentHeight - flick.height)
                if (top < flick.contentY)
                    flick.contentY = Math.max(0, top)
                else if (bottom > flick.contentY + flick.height)
                    flick.contentY = Math.min(most, bottom - flick.height)
            }
            Connections {
                target: scroll.Window.window
                function onActiveFocusItemChanged() { scroll.reveal(scroll.Window.activeFocusItem) }
            }
        }
    }

    Component {
        id: modelsPage
        ModelsSettingsView {
            viewModel: root.viewModel
            secondary: root.secondary
            accent: root.accent
            cardFill: root.cardFill
            onAddEmbeddingModel: embeddingDialog.open()
            onPickEmbeddingModel: root.viewModel.showingEmbeddingModelSelector = true
        }
    }
    Component {
        id: gatewaysPage
        ModelGatewaysSettingsView {
            gatewaysPage: root.viewModel.gatewaysPage
            secondary: root.secondary
            cardFill: root.cardFill
        }
    }
    Component {
        id: mcpPage
        MCPSettingsView {
            mcp: root.viewModel.mcpPage
            secondary: root.secondary
            cardFill: root.cardFill
            accent: root.accent
        }
    }
    Component {
        id: generalPage
        GeneralSettingsView {
            general: root.viewModel.generalPage
            secondary: root.secondary
            accent: root.accent
        }
    }
    Component {
        id: aboutPage
        AboutSettingsView { secondary: root.secondary; accent: root.accent }
    }
    Component {
        id: audioPage
        AudioSettingsView {
            audio: root.viewModel.audioPage
            secondary: root.secondary
        }
    }
    Component {
        id: chatPage
        ChatSettingsView { secondary: root.secondary; accent: root.accent }
    }
    Component {
        id: toolsPage
        ToolsSettingsView { secondary: root.secondary; accent: root.accent }
    }
    Component {
        id: skillsPage
        SkillsSettingsView { secondary: root.secondary; accent: root.accent }
    }
    Component {
        id: agentsPage
        AgentsSettingsView { secondary: root.secondary; plate: root.headerPlate }
    }
    Component {
        id: memoryPage
        MemorySettingsView { secondary: root.secondary; cardFill: root.cardFill; plate: root.headerPlate }
    }
    Component {
        id: connectionsPage
        ConnectionsSettingsView { secondary: root.secondary; cardFill: root.cardFill }
    }
    Component {
        id: acpPage
        ACPSettingsView { secondary: root.secondary; plate: root.headerPlate }
    }
    // Sections whose pages come later show only their title.
    Component {
        id: emptyPage
        Item { objectName: "emptySectionPage"; implicitHeight: 200 }
    }

    ModelEditDialog {
        id: modelDialog
        form: viewModel.modelForm
        secondary: root.secondary
        onSaved: close()
        onCancelled: close()
    }
    EmbeddingModelEditDialog {
        id: embeddingDialog
        form: viewModel.embeddingForm
        secondary: root.secondary
        onSaved: close()
        onCancelled: close()
    }

    CustomTTSEditDialog {
        form: viewModel.audioPage.form
        secondary: root.secondary
    }
    ModelGatewayEditDialog {
        form: viewModel.gatewaysPage.form
        secondary: root.secondary
    }
    MCPServiceEditDialog {
        form: viewModel.mcpPage.form
        secondary: root.secondary
    }
    MCPJSONEditorSheet {
        editor: viewModel.mcpPage.jsonEditor
        secondary: root.secondary
    }

    // The catalogue pickers, made while their flag is up.
    Loader {
        active: viewModel.showingModelSelector
        sourceComponent: ModelSelectorView { viewModel: root.viewModel.modelSelector }
    }
    Loader {
        active: viewModel.showingAuthProviderList
        sourceComponent: AuthProviderListDialog { viewModel: root.viewModel.authProviderList }
    }
    Loader {
        active: viewModel.showingEmbeddingModelSelector
        sourceComponent: EmbeddingModelSelectorView { viewModel: root.viewModel.embeddingModelSelector }
    }
}
