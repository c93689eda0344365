import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// The chat section: nine sections, each its title and hint above its controls, dividers
// between them; the quick-phrase dialog and the delete-all confirmation over the content.
Column {
    id: content
    required property color secondary
    required property color accent
    readonly property alias viewModel: chat
    readonly property QuickPhrasesEditor phrases: chat.quickPhrases

    objectName: "chatSettingsPage"
    spacing: 20
    Component.onCompleted: chat.rows.reload()

    ChatSettingsModel { id: chat }

    component Divider: Rectangle { width: content.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
    component Section: Column {
        property string title
        property string hint
        default property alias controls: holder.data
        width: content.width
        spacing: 6
        Text { text: title; font.pixelSize: 14; font.weight: Font.Medium; color: content.palette.text }
        Text {
            width: parent.width
            text: hint
            font.pixelSize: 12
            color: content.secondary
            wrapMode: Text.Wrap
        }
        Column { id: holder; width: parent.width; topPadding: 6; spacing: 8 }
    }
    component Rows: SettingsRows {
        page: chat.rows
        secondary: content.secondary
        labelWidth: 80
        segmented: ["contentRenderMode", "groupChatReplyMode", "arbitrationModelMode"]
    }

    Section {
        title: "会话Token上限"
        hint: "设置单个会话所有消息的总Token数上限（0表示无限制）"
        Rows { section: "tokenLimit" }
    }
    Divider {}
    Section {
        title: "最大调用深度"
        hint: "允许 AI 自动多次调用工具或技能的最大连续次数（避免 Token 巨量消耗）。"
        Rows { section: "callDepth" }
    }
    Divider {}
    Section {
        title: "内容渲染模式"
        hint: "选择消息内容的渲染方式"
        Rows { section: "renderMode" }
    }
    Divider {}
    Section {
        title: "自动展示会话文件"
        hint: "开启后则自动检测会话目录的文件更新，如有文件则在聊天窗口右侧显示文件列表"
        Rows { section: "sessionFiles"; labelWidth: 120 }
    }
    Divider {}
    Section {
        title: "并行聊天"
        hint: "开启后，从一个正在进行中的会话切换到另一个会话时，不会中断当前会话的生成"
        Rows { section: "parallelChat"; labelWidth: 120 }
    }
    Divider {}
    Section {
        title: "自动重试"
        hint: "当 AI 响应返回 5xx 状态码时，自动进行重试"
        Rows { section: "autoRetry"; labelWidth: 120 }
    }
    Divider {}
    Section {
        title: "群聊设置"
        hint: "设置群聊回复模式"
        Rows { section: "groupChat" }
        Column {
            objectName: "arbitrationSection"
            visible: chat.arbitrationShown
            width: parent.width
            topPadding: 4
            spacing: 6
            Text {
                objectName: "arbitrationHeading"
                text: "仲裁模型"
                font.pixelSize: 13
                font.weight: Font.Medium
                color: content.palette.text
            }
            Text {
                objectName: "arbitrationHint"
                width: parent.width
                text: "选择在群聊中判断哪些成员要参与回复的模型"
                font.pixelSize: 12
                color: content.secondary
                wrapMode: Text.Wrap
            }
            Rows { section: "arbitration" }
        }
    }
    Divider {}
    Section {
        title: "快捷短语"
        hint: "聊天时可快速输入的短语，通过输入 / 唤起"
        // a row per phrase, made only while in view
        PageList {
            objectName: "quickPhraseList"
            visible: count > 0
            width: content.width
            spacing: 8
            model: content.phrases.phrases
            delegate: Rectangle {
                id: phraseRow
                required property var modelData
                objectName: "quickPhraseRow_" + modelData.id
                height: phraseTexts.implicitHeight + 16
                radius: 6
                color: Qt.rgba(0.5, 0.5, 0.5, 0.1)
                Column {
                    id: phraseTexts
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 20 - phraseButtons.width - 8
                    spacing: 2
                    Text {
                        width: parent.width
                        text: phraseRow.modelData.title
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        elide: Text.ElideRight
                        color: content.palette.text
                    }
                    Text {
                        width: parent.width
                        // one line: the first, cut
                        text: phraseRow.modelData.value.split(/\r\n|\r|\n|\u2028|\u2029/)[0]
                        font.pixelSize: 12
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: content.secondary
                    }
                }
                Row {
                    id: phraseButtons
                    anchors.right: parent.right
                    anchors.rightMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    SecondaryButton {
                        objectName: "editQuickPhrase"
                        contentItem: SettingsSymbol { name: "pencil"; color: content.secondary; size: 12 }
                        onClicked: content.phrases.startEditing(phraseRow.modelData.id)
                    }
                    SecondaryButton {
                        objectName: "deleteQuickPhrase"
                        contentItem: SettingsSymbol { name: "trash"; color: "#FF3B30"; size: 12 }
                        onClicked: content.phrases.deletePhrase(phraseRow.modelData.id)
                    }
                }
            }
        }
        FilledButton {
            objectName: "addQuickPhraseButton"
            symbol: "plus"
            text: "新增快捷短语"
            onClicked: content.phrases.startAdding()
        }
    }
    Divider {}
    Section {
        title: "数据管理"
        hint: "删除所有聊天历史记录（不可恢复）"
        FilledButton {
            objectName: "deleteAllHistoryButton"
            symbol: "trash"
            text: "删除所有聊天历史"
            fill: "#FF3B30"
            onClicked: deleteConfirmation.open()
        }
    }

    ModalSheet {
        id: deleteConfirmation
        objectName: "deleteHistoryConfirmation"
        width: 320
        padding: 20
        contentItem: Column {
            spacing: 12
            Text { text: "确认删除"; font.pixelSize: 15; font.weight: Font.DemiBold; color: content.palette.text }
            Text {
                width: 280
                text: "确定要删除所有聊天历史吗？此操作不可恢复。"
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: content.palette.text
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                SecondaryButton {
                    objectName: "cancelDeleteHistory"
                    text: "取消"
                    onClicked: deleteConfirmation.close()
                }
                SecondaryButton {
                    objectName: "confirmDeleteHistory"
                    text: "删除"
                    palette.buttonText: "#FF3B30"
                    onClicked: {
                        deleteConfirmation.close()
                        chat.deleteAllHistory()
                    }
                }
            }
        }
    }

    QuickPhraseDialog {
        editor: content.phrases
        secondary: content.secondary
    }
}
