import QtQuick
import QtQuick.Controls
import Tegu.Views.Catalogues
import Tegu.Views.Common

// Picking an agent to start a chat with: groups on the left, the current group's agents with
// a search on the right. The sheet closes when the view model asks its owner to close it.
Popup {
    id: sheet
    required property AgentSelectorViewModel viewModel

    readonly property color secondary: palette.placeholderText
    readonly property color accent: palette.highlight
    readonly property color dividerColor: Qt.rgba(0.5, 0.5, 0.5, 0.3)

    objectName: "agentSelector"
    modal: true
    // the keyboard is the sheet's as it opens: Escape closes it before any click
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: 700
    height: 450
    padding: 0
    Component.onCompleted: { open(); viewModel.loadAgents() }
    onClosed: viewModel.cancel()

    contentItem: Column {
        Item {
            id: header
            width: parent.width
            height: 40 + Math.max(titleText.implicitHeight, 20)
            Row {
                x: 20
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Text {
                    id: titleText
                    text: "选择智能体"
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                    color: sheet.palette.text
                    anchors.verticalCenter: parent.verticalCenter
                }
                BusyIndicator {
                    objectName: "catalogueLoadingIndicator"
                    visible: sheet.viewModel.catalogueLoading && !sheet.viewModel.isLoading
                    running: visible
                    width: 20
                    height: 20
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "catalogueNote"
                    visible: text.length > 0
                    text: sheet.viewModel.catalogueNote
                    font.pixelSize: 12
                    color: sheet.secondary
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            AbstractButton {
                objectName: "closeAgentSelectorButton"
                FocusRing {}
                width: 20
                height: 20
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                contentItem: CatalogueSymbol { name: "xmark.circle.fill"; color: sheet.secondary; size: 20 }
                onClicked: sheet.viewModel.cancel()
            }
        }
        Rectangle { width: parent.width; height: 1; color: sheet.dividerColor }

        Item {
            width: parent.width
            height: sheet.height - header.height - buttons.height - 2

            Column {
                objectName: "agentsLoadingView"
                visible: sheet.viewModel.isLoading
                anchors.centerIn: parent
                spacing: 12
                BusyIndicator { running: parent.visible; anchors.horizontalCenter: parent.horizontalCenter }
                Text { text: "正在加载智能体列表..."; font.pixelSize: 13; color: sheet.secondary }
            }

            Row {
                visible: !sheet.viewModel.isLoading
                anchors.fill: parent

                ListView {
                    objectName: "groupList"
                    width: 116
                    height: parent.height
                    clip: true
                    spacing: 4
                    topMargin: 8
                    bottomMargin: 8
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                    model: sheet.viewModel.groupRows
                    delegate: AbstractButton {
                        id: tab
                        required property int index
                        required property var modelData
                        objectName: "groupTab_" + index
                        FocusRing {}
                        x: Math.max(8, (ListView.view.width - width) / 2)
                        width: Math.min(implicitWidth, ListView.view.width - 16)
                        leftPadding: 12
                        rightPadding: 12
                        topPadding: 8
                        bottomPadding: 8
                        background: Rectangle { radius: 6; color: tab.modelData.selected ? Qt.alpha(sheet.accent, 0.1) : "transparent" }
                        contentItem: Text {
                            text: tab.modelData.label
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            elide: Text.ElideRight
                            color: sheet.palette.text
                        }
                        onClicked: sheet.viewModel.selectGroup(index)
                    }
                }
                Rectangle { width: 1; height: parent.height; color: sheet.dividerColor }

                Column {
                    width: parent.width - 117
                    height: parent.height
                    Item {
                        width: parent.width
                        height: search.height + 16
                        SelectorSearchField {
                            id: search
                            objectName: "agentSearch"
                            x: 12
                            y: 8
                            width: parent.width - 24
                            placeholderText: "搜索智能体"
                            text: sheet.viewModel.searchText
                            secondary: sheet.secondary
                            onEdited: (t) => sheet.viewModel.searchText = t
                        }
                    }
                    Rectangle { width: parent.width; height: 1; color: sheet.dividerColor }
                    Item {
                        width: parent.width
                        height: parent.height - search.height - 17
                        Text {
                            objectName: "noGroupText"
                            visible: !sheet.viewModel.hasSelectedGroup
                            anchors.centerIn: parent
                            text: "未选择分组"
                            font.pixelSize: 13
                            color: sheet.secondary
                        }
                        ListView {
                            objectName: "agentList"
                            visible: sheet.viewModel.hasSelectedGroup
                            anchors.fill: parent
                            anchors.margins: 4
                            clip: true
                            spacing: 4
                            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                            model: sheet.viewModel.agentRows
                            delegate: AbstractButton {
                                id: agentRow
                                required property int index
                                required property var modelData
                                objectName: "agentRow_" + index
                                FocusRing {}
                                width: ListView.view.width
                                leftPadding: 16
                                rightPadding: 16
                                topPadding: 8
                                bottomPadding: 8
                                background: Rectangle { radius: 6; color: agentRow.modelData.selected ? Qt.rgba(0, 0.48, 1, 0.1) : "transparent" }
                                contentItem: Column {
                                    spacing: 4
                                    Text {
                                        width: parent.width
                                        text: agentRow.modelData.title
                                        textFormat: Text.PlainText
                                        font.pixelSize: 14
                                        font.weight: Font.Medium
                                        color: sheet.palette.text
                                        elide: Text.ElideRight
                                    }
                                    Text {
                                        width: parent.width
                                        text: agentRow.modelData.prompt
                                        textFormat: Text.PlainText
                                        font.pixelSize: 12
                                        color: sheet.secondary
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                    }
                                }
                                onClicked: sheet.viewModel.selectAgent(index)
                            }
                        }
                    }
                }
            }
        }

        Rectangle { width: parent.width; height: 1; color: sheet.dividerColor }
        Item {
            id: buttons
            width: parent.width
            height: confirm.implicitHeight + 32
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                SecondaryButton {
                    objectName: "cancelAgentSelectorButton"
                    text: "取消"
                    onClicked: sheet.viewModel.cancel()
                }
                PrimaryButton {
                    id: confirm
                    objectName: "startChatButton"
                    text: "开始聊天"
                    highlighted: true
                    enabled: sheet.viewModel.canConfirm
                    onClicked: sheet.viewModel.confirmSelection()
                }
            }
        }
    }
}
