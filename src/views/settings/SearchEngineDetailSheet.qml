import QtQuick
import QtQuick.Controls
import Tegu.Views.Common
import Tegu.Views.Settings

// One search engine, read-only, with "删除" for an engine the user added.
Popup {
    id: sheet
    required property ToolsSettingsModel viewModel
    required property color secondary
    readonly property var detail: viewModel.engineDetail

    objectName: "searchEngineDetailSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // the keyboard is the sheet's as it opens: Escape closes it before any click
    focus: true
    closePolicy: Popup.CloseOnEscape
    width: 450
    height: Math.max(300, body.implicitHeight + 40)
    padding: 20
    visible: viewModel.showingEngineDetail
    onClosed: if (viewModel.showingEngineDetail) viewModel.closeEngineDetail()

    component Entry: Column {
        property string label
        property string value
        property color tint: sheet.secondary
        spacing: 4
        width: parent ? parent.width : 0
        Text { text: label; font.pixelSize: 14; font.weight: Font.DemiBold; color: sheet.palette.text }
        Text { width: parent.width; text: value; font.pixelSize: 13; color: tint; wrapMode: Text.WrapAnywhere }
    }

    contentItem: Column {
        id: body
        spacing: 16
        SheetHeader {
            title: "搜索引擎详情"
            secondary: sheet.secondary
            closeName: "closeEngineDetailButton"
            onCloseClicked: sheet.viewModel.closeEngineDetail()
        }
        Text {
            visible: !sheet.detail.present
            text: "无法获取搜索引擎信息"
            font.pixelSize: 13
            color: sheet.secondary
        }
        Column {
            visible: sheet.detail.present === true
            width: parent.width
            spacing: 12
            Entry { label: "名称"; value: sheet.detail.name || "" }
            Entry { label: "类型"; value: sheet.detail.type || "" }
            Entry {
                label: "状态"
                value: sheet.detail.isEnabled ? "已启用" : "已禁用"
                tint: sheet.detail.isEnabled ? "#34C759" : "#FF9500"
            }
            Entry { visible: (sheet.detail.baseURL || "").length > 0; label: "API 地址"; value: sheet.detail.baseURL || "" }
            Entry {
                objectName: "engineDetailToken"
                visible: (sheet.detail.token || "").length > 0
                label: "API Token"
                value: sheet.detail.token || ""
            }
            Rectangle { visible: sheet.detail.deletable === true; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
            AbstractButton {
                objectName: "deleteEngineButton"
                visible: sheet.detail.deletable === true
                FocusRing {}
                contentItem: Row {
                    spacing: 4
                    SettingsSymbol { anchors.verticalCenter: parent.verticalCenter; name: "trash"; color: "#FF3B30"; size: 13 }
                    Text { text: "删除"; font.pixelSize: 13; color: "#FF3B30" }
                }
                onClicked: sheet.viewModel.deleteDetailEngine()
                HoverHandler { cursorShape: Qt.PointingHandCursor }
            }
        }
    }
}
