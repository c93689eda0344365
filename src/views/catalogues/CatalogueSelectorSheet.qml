import QtQuick
import QtQuick.Controls
import Tegu.Views.Catalogues
import Tegu.Views.Common

// The body of both catalogue pickers: providers on the left, the chosen provider's models and
// a name of the user's own on the right, "取消" and "确定" below. Every rule lives in the view
// model; the sheet closes when the view model asks its owner to close it. As it opens, the
// provider search has the keyboard.
ModalSheet {
    id: sheet
    required property CatalogueSelectorViewModel viewModel
    property string customPlaceholder
    // Embedding providers carry an "OpenAI" badge in their row and fill the column's width.
    property bool providerBadges: false

    readonly property color secondary: palette.placeholderText
    readonly property color accent: palette.highlight
    readonly property color controlFill: palette.base
    readonly property color windowFill: palette.window
    readonly property color dividerColor: Qt.rgba(0.5, 0.5, 0.5, 0.3)

    objectName: "catalogueSelector"
    width: 700
    padding: 0
    Component.onCompleted: { open(); viewModel.loadProviders() }
    // Escape closes like the close icon.
    onClosed: viewModel.cancel()

    contentItem: Column {
        spacing: 0

        Item {
            width: parent.width
            height: 40 + Math.max(titleText.implicitHeight, closeButton.height)
            Row {
                x: 20
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Text {
                    id: titleText
                    text: sheet.title
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                    color: sheet.palette.text
                    anchors.verticalCenter: parent.verticalCenter
                }
                BusyIndicator {
                    objectName: "loadingIndicator"
                    visible: sheet.viewModel.isLoadingData
                    running: visible
                    width: 20
                    height: 20
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            AbstractButton {
                id: closeButton
                objectName: "closeButton"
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

        Row {
            width: parent.width
            height: 450

            // Providers.
            Rectangle {
                width: 220
                height: parent.height
                color: sheet.windowFill
                Column {
                    anchors.fill: parent
                    SelectorSearchField {
                        objectName: "providerSearch"
                        x: 16
                        width: parent.width - 32
                        y: 12
                        placeholderText: "搜索供应商"
                        text: sheet.viewModel.searchText
                        secondary: sheet.secondary
                        onEdited: (t) => sheet.viewModel.searchText = t
                    }
                    Item { width: 1; height: 24 }
                    ListView {
                        objectName: "providerList"
                        width: parent.width
                        height: parent.height - 24 - 40
                        clip: true
                        spacing: 4
                        leftMargin: 12
                        rightMargin: 12
                        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                        model: sheet.viewModel.providerRowModel
                        delegate: AbstractButton {
                            id: providerRow
                            required property int index
                            required property var modelData
                            objectName: "providerRow_" + index
                            FocusRing {}
                            x: sheet.providerBadges ? 0 : Math.max(0, (ListView.view.width - 24 - width) / 2)
                            width: sheet.providerBadges ? ListView.view.width - 24 : Math.min(implicitWidth, ListView.view.width - 24)
                            leftPadding: 12
                            rightPadding: 12
                            topPadding: 8
                            bottomPadding: 8
                            hoverEnabled: true
                            background: Rectangle {
                                radius: 6
                                color: providerRow.modelData.selected ? Qt.alpha(sheet.accent, 0.1) : "transparent"
                            }
                            contentItem: Item {
                                implicitWidth: nameText.implicitWidth + (badge.visible ? badge.width + 8 : 0)
                                implicitHeight: nameText.implicitHeight
                                Text {
                                    id: nameText
                                    width: parent.width - (badge.visible ? badge.width + 8 : 0)
                                    text: providerRow.modelData.name
                                    font.pixelSize: 13
                                    elide: Text.ElideRight
                                    color: sheet.palette.text
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Rectangle {
                                    id: badge
                                    visible: sheet.providerBadges && providerRow.modelData.compatible
                                    anchors.right: parent.right
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: badgeText.implicitWidth + 12
                                    height: badgeText.implicitHeight + 4
                                    radius: 4
                                    color: "#34c759"
                                    Text { id: badgeText; anchors.centerIn: parent; text: "OpenAI"; font.pixelSize: 10; color: "white" }
                                }
                            }
                            onClicked: sheet.viewModel.selectProvider(index)
                        }
                    }
                }
            }
            Rectangle { width: 1; height: parent.height; color: sheet.dividerColor }

            // The chosen provider's models.
            Item {
                width: parent.width - 221
                height: parent.height

                Column {
                    objectName: "selectorPlaceholder"
                    visible: !sheet.viewModel.hasCurrentProvider
                    anchors.centerIn: parent
                    spacing: 16
                    CatalogueSymbol {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: "arrow.left.circle"
                        color: Qt.alpha(sheet.secondary, 0.5)
                        size: 48
                    }
                    Text { text: "请从左侧选择模型供应商"; font.pixelSize: 14; color: sheet.secondary }
                }

                Column {
                    visible: sheet.viewModel.hasCurrentProvider
                    anchors.fill: parent

                    Rectangle {
                        objectName: "providerHeader"
                        width: parent.width
                        height: headerColumn.implicitHeight + 32
                        color: Qt.alpha(sheet.controlFill, 0.5)
                        Column {
                            id: headerColumn
                            x: 16
                            y: 16
                            width: parent.width - 32
                            spacing: 8
                            Text {
                                text: sheet.viewModel.currentProviderName
                                font.pixelSize: 16
                                font.weight: Font.DemiBold
                                color: sheet.palette.text
                                width: parent.width
                                elide: Text.ElideRight
                            }
                            Row {
                                spacing: 8
                                Row {
                                    objectName: "compatibleMark"
                                    visible: sheet.viewModel.currentProviderCompatible
                                    spacing: 4
                                    CatalogueSymbol { name: "checkmark.circle.fill"; color: "#34c759"; size: 10; anchors.verticalCenter: parent.verticalCenter }
                                    Text { text: "OpenAI 兼容"; font.pixelSize: 12; color: sheet.secondary }
                                }
                                Text { text: "•"; font.pixelSize: 12; color: sheet.secondary }
                                Text { objectName: "modelCount"; text: sheet.viewModel.modelCountText; font.pixelSize: 12; color: sheet.secondary }
                            }
                            Text {
                                objectName: "endpointText"
                                text: sheet.viewModel.endpointText
                                width: parent.width
                                font.pixelSize: 11
                                color: sheet.secondary
                                elide: Text.ElideMiddle
                            }
                        }
                    }
                    Rectangle { width: parent.width; height: 1; color: sheet.dividerColor }
                    Item {
                        width: parent.width
                        height: modelSearch.height + 24
                        SelectorSearchField {
                            id: modelSearch
                            objectName: "modelSearch"
                            x: 16
                            y: 12
                            width: parent.width - 32
                            placeholderText: "搜索模型"
                            text: sheet.viewModel.modelSearchText
                            secondary: sheet.secondary
                            onEdited: (t) => sheet.viewModel.modelSearchText = t
                        }
                    }
                    Rectangle { width: parent.width; height: 1; color: sheet.dividerColor }

                    // Only the rows in view are made; the entry of a name of one's own follows the last.
                    ListView {
                        id: modelList
                        objectName: "modelList"
                        width: parent.width
                        height: parent.height - y
                        clip: true
                        topMargin: 16
                        spacing: 8
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                        model: sheet.viewModel.modelRowModel
                        delegate: ModelRow {
                            required property int index
                            required property var modelData
                            objectName: "modelRow_" + index
                            x: 16
                            width: modelList.width - 32
                            name: modelData.name
                            selected: modelData.selected
                            badges: modelData.badges
                            secondary: sheet.secondary
                            accent: sheet.accent
                            onClicked: sheet.viewModel.selectModel(index)
                        }
                        footer: Item {
                            width: modelList.width
                            height: customArea.implicitHeight
                            Column {
                                id: customArea
                                x: 16
                                width: parent.width - 32
                                topPadding: modelList.count > 0 ? 8 : 0
                                spacing: 8
                                AbstractButton {
                                    id: customEntry
                                    objectName: "customEntry"
                                    FocusRing {}
                                    width: parent.width
                                    padding: 12
                                    hoverEnabled: true
                                    background: Rectangle {
                                        radius: 8
                                        color: sheet.viewModel.showCustomInput ? Qt.alpha(sheet.accent, 0.1) : sheet.controlFill
                                        border.width: 1
                                        border.color: sheet.viewModel.showCustomInput ? sheet.accent : Qt.rgba(0.5, 0.5, 0.5, 0.2)
                                    }
                                    contentItem: Item {
                                        implicitHeight: Math.max(customText.implicitHeight, 16)
                                        Row {
                                            spacing: 8
                                            anchors.verticalCenter: parent.verticalCenter
                                            CatalogueSymbol { name: "pencil.circle"; color: sheet.palette.text; size: 16; anchors.verticalCenter: parent.verticalCenter }
                                            Text { id: customText; text: "自定义"; font.pixelSize: 13; font.weight: Font.Medium; color: sheet.palette.text }
                                        }
                                        CatalogueSymbol {
                                            name: "chevron.right"
                                            color: sheet.secondary
                                            size: 12
                                            anchors.right: parent.right
                                            anchors.verticalCenter: parent.verticalCenter
                                        }
                                    }
                                    onClicked: sheet.viewModel.selectCustomModel()
                                }
                                Rectangle {
                                    objectName: "customNameBox"
                                    visible: sheet.viewModel.showCustomInput
                                    width: parent.width
                                    height: customColumn.implicitHeight + 24
                                    radius: 8
                                    color: Qt.alpha(sheet.controlFill, 0.5)
                                    Column {
                                        id: customColumn
                                        x: 12
                                        y: 12
                                        width: parent.width - 24
                                        spacing: 8
                                        Text { text: "输入自定义模型名称"; font.pixelSize: 12; font.weight: Font.Medium; color: sheet.secondary }
                                        InputField {
                                            objectName: "customNameField"
                                            width: parent.width
                                            placeholderText: sheet.customPlaceholder
                                            text: sheet.viewModel.customModelName
                                            onTextEdited: sheet.viewModel.customModelName = text
                                        }
                                    }
                                }
                                Item { width: 1; height: 8 }
                            }
                        }
                    }
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: sheet.dividerColor }

        Item {
            width: parent.width
            height: footer.implicitHeight + 32
            Row {
                id: footer
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                SecondaryButton { objectName: "cancelButton"; text: "取消"; onClicked: sheet.viewModel.cancel() }
                PrimaryButton {
                    objectName: "confirmButton"
                    text: "确定"
                    highlighted: true
                    enabled: sheet.viewModel.canConfirm
                    onClicked: sheet.viewModel.confirmSelection()
                }
            }
        }
    }
}
