import QtQuick
import QtQuick.Controls
import Tegu.Views.Catalogues
import Tegu.Views.Common

// The one-click authorization list: a card per provider, authorized while a key is stored.
// The model picker it opens for an authorized provider is shown over it.
Popup {
    id: sheet
    required property AuthProviderListViewModel viewModel

    readonly property color secondary: palette.placeholderText
    readonly property color accent: palette.highlight
    readonly property color controlFill: palette.base

    objectName: "authProviderList"
    modal: true
    // the keyboard is the sheet's as it opens: Escape closes it before any click
    focus: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: 600
    height: 500
    padding: 0
    Component.onCompleted: { open(); viewModel.appear() }
    onClosed: viewModel.dismiss()

    contentItem: Column {
        Rectangle {
            id: header
            width: parent.width
            height: Math.max(titleText.implicitHeight, 20) + 32
            color: sheet.controlFill
            Text {
                id: titleText
                x: 20
                anchors.verticalCenter: parent.verticalCenter
                text: "一键授权"
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: sheet.palette.text
            }
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                AbstractButton {
                    objectName: "refreshProvidersButton"
                    FocusRing {}
                    width: 18
                    height: 18
                    enabled: !sheet.viewModel.isLoading
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: "刷新列表"
                    contentItem: Item {
                        CatalogueSymbol { visible: !sheet.viewModel.isLoading; anchors.centerIn: parent; name: "arrow.clockwise"; color: sheet.secondary; size: 14 }
                        BusyIndicator { visible: sheet.viewModel.isLoading; running: visible; anchors.fill: parent }
                    }
                    onClicked: sheet.viewModel.loadProviders()
                }
                AbstractButton {
                    objectName: "closeAuthListButton"
                    FocusRing {}
                    width: 18
                    height: 18
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: "关闭"
                    contentItem: CatalogueSymbol { name: "xmark.circle.fill"; color: sheet.secondary; size: 16 }
                    onClicked: sheet.viewModel.dismiss()
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

        Item {
            width: parent.width
            height: sheet.height - header.height - 1

            Column {
                objectName: "authLoadingView"
                visible: sheet.viewModel.contentState === "loading"
                anchors.centerIn: parent
                spacing: 16
                BusyIndicator { running: parent.visible; anchors.horizontalCenter: parent.horizontalCenter }
                Text { text: "加载授权提供商列表..."; font.pixelSize: 14; color: sheet.secondary }
            }
            Column {
                objectName: "authEmptyView"
                visible: sheet.viewModel.contentState === "empty"
                anchors.centerIn: parent
                spacing: 16
                CatalogueSymbol { anchors.horizontalCenter: parent.horizontalCenter; name: "network.slash"; color: sheet.secondary; size: 48 }
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "暂无可用的授权提供商"; font.pixelSize: 16; color: sheet.secondary }
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "请检查网络连接并重试"; font.pixelSize: 13; color: sheet.secondary }
            }
            ListView {
                objectName: "authCards"
                visible: sheet.viewModel.contentState === "list"
                anchors.fill: parent
                anchors.margins: 16
                spacing: 12
                clip: true
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                model: sheet.viewModel.cards
                delegate: Rectangle {
                    id: card
                    required property int index
                    required property var modelData
                    objectName: "authCard_" + modelData.id
                    width: ListView.view.width
                    height: cardRow.implicitHeight + 32
                    radius: 8
                    color: sheet.controlFill
                    border.color: Qt.rgba(0.5, 0.5, 0.5, 0.2)
                    border.width: 1
                    Item {
                        id: cardRow
                        x: 16
                        width: parent.width - 32
                        anchors.verticalCenter: parent.verticalCenter
                        implicitHeight: Math.max(info.implicitHeight, actions.implicitHeight)
                        Column {
                            id: info
                            spacing: 8
                            anchors.verticalCenter: parent.verticalCenter
                            Text { text: card.modelData.name; textFormat: Text.PlainText; font.pixelSize: 15; font.weight: Font.Medium; color: sheet.palette.text }
                            Row {
                                spacing: 8
                                CatalogueSymbol {
                                    anchors.verticalCenter: parent.verticalCenter
                                    name: card.modelData.authorized ? "checkmark.circle.fill" : "circle"
                                    color: card.modelData.authorized ? "#34c759" : "gray"
                                    size: 12
                                }
                                Text { text: card.modelData.authorized ? "已授权" : "未授权"; font.pixelSize: 12; color: sheet.secondary }
                                Text {
                                    objectName: "maskedKey_" + card.modelData.id
                                    visible: card.modelData.authorized
                                    text: card.modelData.maskedKey
                                    font.pixelSize: 12
                                    font.family: "monospace"
                                    color: sheet.secondary
                                }
                            }
                        }
                        Row {
                            id: actions
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 16
                            AbstractButton {
                                objectName: "addModelButton_" + card.modelData.id
                                FocusRing {}
                                visible: card.modelData.authorized
                                leftPadding: 12; rightPadding: 12; topPadding: 6; bottomPadding: 6
                                background: Rectangle { radius: 6; color: Qt.rgba(0, 0.48, 1, 0.1) }
                                contentItem: Row {
                                    spacing: 4
                                    CatalogueSymbol { anchors.verticalCenter: parent.verticalCenter; name: "plus.circle"; color: "#007aff"; size: 12 }
                                    Text { text: "添加模型"; font.pixelSize: 13; color: "#007aff" }
                                }
                                onClicked: sheet.viewModel.addModel(card.modelData.id)
                            }
                            AbstractButton {
                                objectName: "revokeButton_" + card.modelData.id
                                FocusRing {}
                                visible: card.modelData.authorized
                                leftPadding: 12; rightPadding: 12; topPadding: 6; bottomPadding: 6
                                background: Rectangle { radius: 6; color: Qt.rgba(1, 0.23, 0.19, 0.1) }
                                contentItem: Text { text: "取消授权"; font.pixelSize: 13; color: "#ff3b30" }
                                onClicked: sheet.viewModel.revoke(card.modelData.id)
                            }
                            AbstractButton {
                                objectName: "authorizeButton_" + card.modelData.id
                                FocusRing {}
                                visible: !card.modelData.authorized
                                leftPadding: 12; rightPadding: 12; topPadding: 6; bottomPadding: 6
                                background: Rectangle { radius: 6; color: sheet.accent }
                                contentItem: Text { text: "授权"; font.pixelSize: 13; color: "white" }
                                onClicked: sheet.viewModel.authorize(card.modelData.id)
                            }
                        }
                    }
                }
            }
        }
    }

    Loader {
        active: sheet.viewModel.modelSelector !== null
        sourceComponent: ModelSelectorView { viewModel: sheet.viewModel.modelSelector }
    }
}
