import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// The about section: the name and version, what the application is for, the links, and the
// update check with the switch of the automatic one.
Column {
    id: page
    required property color secondary
    required property color accent
    readonly property alias viewModel: about

    objectName: "aboutPage"
    spacing: 32

    AboutSettingsModel { id: about }

    Column {
        width: parent.width
        topPadding: 20
        spacing: 16
        Text {
            objectName: "aboutName"
            anchors.horizontalCenter: parent.horizontalCenter
            text: about.appName
            font.pixelSize: 32
            font.bold: true
            color: page.palette.text
        }
        Text {
            objectName: "aboutVersion"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: about.versionText.length > 0
            text: about.versionText
            font.pixelSize: 14
            color: page.secondary
        }
    }

    Column {
        width: parent.width
        spacing: 12
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "专业的自动化 AI Agent"
            font.pixelSize: 16
            font.weight: Font.Medium
            color: page.palette.text
        }
        Text {
            x: 40
            width: parent.width - 80
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "自动化动作、智能记忆、MCP、Skills、SubAgent 和其他高级特性，并能安全连接各种网站"
            font.pixelSize: 14
            color: page.secondary
        }
    }

    Rectangle { x: 40; width: parent.width - 80; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

    Column {
        x: 40
        width: parent.width - 80
        spacing: 16

        component RowLabel: Row {
            id: rowLabel
            required property string symbol
            required property string label
            spacing: 0
            Item {
                width: 20
                height: 20
                SettingsSymbol { anchors.centerIn: parent; name: rowLabel.symbol; size: 16; color: page.secondary }
            }
            Item { width: 8; height: 1 }
            Text {
                width: 80
                anchors.verticalCenter: parent.verticalCenter
                text: rowLabel.label
                font.pixelSize: 14
                font.weight: Font.Medium
                color: page.palette.text
            }
        }

        Row {
            spacing: 8
            RowLabel { anchors.verticalCenter: parent.verticalCenter; symbol: "globe"; label: "网站" }
            AbstractButton {
                objectName: "websiteLink"
                anchors.verticalCenter: parent.verticalCenter
                enabled: about.websiteAddress.length > 0
                FocusRing {}
                contentItem: Text {
                    text: about.websiteAddress.length > 0 ? about.websiteAddress : "未配置"
                    font.pixelSize: 14
                    color: about.websiteAddress.length > 0 ? page.accent : page.secondary
                }
                onClicked: about.openWebsite()
                HoverHandler { cursorShape: Qt.PointingHandCursor }
            }
        }

        Row {
            spacing: 8
            RowLabel { anchors.verticalCenter: parent.verticalCenter; symbol: "arrow.down.circle"; label: "更新" }
            SecondaryButton {
                objectName: "checkForUpdatesButton"
                anchors.verticalCenter: parent.verticalCenter
                // Keeps its width while the spinner stands in for the label.
                width: Math.max(implicitWidth, 84)
                enabled: !about.isCheckingUpdate
                text: about.isCheckingUpdate ? "" : "检查更新"
                BusyIndicator {
                    objectName: "checkingIndicator"
                    anchors.centerIn: parent
                    width: 16
                    height: 16
                    running: about.isCheckingUpdate
                    visible: running
                }
                onClicked: about.checkForUpdates()
            }
            SettingsRows {
                anchors.verticalCenter: parent.verticalCenter
                page: about.rows
                labelWidth: 56
                secondary: page.secondary
            }
        }
        Text {
            objectName: "selfUpdateNote"
            x: 116
            width: parent.width - 116
            visible: about.selfUpdateNote.length > 0
            text: about.selfUpdateNote
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: page.secondary
        }

        Row {
            spacing: 8
            RowLabel { anchors.verticalCenter: parent.verticalCenter; symbol: "exclamationmark.bubble"; label: "反馈" }
            SecondaryButton {
                objectName: "feedbackButton"
                anchors.verticalCenter: parent.verticalCenter
                enabled: about.hasFeedbackAddress
                text: "提交问题反馈"
                onClicked: about.openFeedback()
            }
        }
    }
}
