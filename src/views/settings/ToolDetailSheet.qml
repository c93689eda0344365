import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings

// The built-in tool detail: the catalogue's texts of one tool, read-only.
Popup {
    id: sheet
    required property ToolsSettingsModel viewModel
    required property color secondary
    readonly property var detail: viewModel.toolDetail

    objectName: "toolDetailSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // the keyboard is the sheet's as it opens: Escape closes it before any click
    focus: true
    closePolicy: Popup.CloseOnEscape
    width: 560
    height: Math.max(280, Math.min(parent ? parent.height - 80 : 600, body.implicitHeight + 40))
    padding: 20
    visible: viewModel.showingToolDetail
    onClosed: if (viewModel.showingToolDetail) viewModel.closeToolDetail()

    component Label: Text { font.pixelSize: 14; font.weight: Font.DemiBold; color: sheet.palette.text }
    component Value: Text {
        width: body.width
        font.pixelSize: 13
        color: sheet.secondary
        wrapMode: Text.Wrap
    }

    contentItem: Flickable {
        clip: true
        contentHeight: body.implicitHeight
        Column {
            id: body
            width: parent.width
            spacing: 12
            SheetHeader {
                title: "内置工具详情"
                secondary: sheet.secondary
                closeName: "closeToolDetailButton"
                onCloseClicked: sheet.viewModel.closeToolDetail()
            }
            Value { visible: !sheet.detail.hasInfo; text: "无法获取工具信息" }
            Column {
                visible: sheet.detail.hasInfo === true
                width: parent.width
                spacing: 6
                Text {
                    objectName: "toolDetailName"
                    text: sheet.detail.name || ""
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    color: sheet.palette.text
                }
                Item { width: 1; height: 2 }
                Label { text: "工具中文显示描述" }
                Value { text: sheet.detail.cnDescription || "" }
                Item { width: 1; height: 4 }
                Label { text: "发送给 AI 的 Tool Description" }
                Value { text: sheet.detail.description || "" }
                Item { width: 1; height: 4 }
                Label { text: "系统提示词" }
                Value { text: sheet.detail.systemPrompt || "" }
                Item { width: 1; height: 4 }
                Label { text: "工具调用成功回传内容" }
                Value { objectName: "toolDetailSuccess"; text: sheet.detail.successPrompt || "" }
                Item { width: 1; height: 4 }
                Label { text: "工具调用失败回传内容" }
                Value { text: sheet.detail.failPrompt || "" }
            }
        }
    }
}
