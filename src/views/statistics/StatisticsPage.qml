import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tegu.Views.Statistics
import Tegu.Views.Common

// One statistics page (chat or actions): the period buttons, the navigation row with the
// clear button, the rows of cards and the per-model cards. Made afresh each time it is shown.
ColumnLayout {
    id: root
    property alias kind: page.kind
    property alias page: page
    readonly property color primary: palette.text
    readonly property color secondary: palette.placeholderText
    readonly property color accent: palette.highlight
    readonly property color destructive: "#ff3b30"

    spacing: 20

    StatisticsPageModel { id: page }

    Connections {
        target: page
        function onClearConfirmationRequested() { clearAlert.open() }
    }

    // A bordered button with a tint.
    component TintedButton: Button {
        id: button
        FocusRing { innerRadius: 5 }
        property color tint: Qt.rgba(0.5, 0.5, 0.5, 0.3)
        property color foreground: root.primary
        property string symbol
        property string tip
        hoverEnabled: true
        leftPadding: 10
        rightPadding: 10
        topPadding: 5
        bottomPadding: 5
        ToolTip.visible: tip.length > 0 && hovered
        ToolTip.text: tip
        ToolTip.delay: 500
        background: Rectangle {
            radius: 5
            color: Qt.alpha(button.tint, button.enabled ? (button.down ? 0.45 : 0.25) : 0.1)
        }
        contentItem: Row {
            spacing: 4
            opacity: button.enabled ? 1 : 0.4
            StatisticsSymbol {
                visible: button.symbol.length > 0
                name: button.symbol
                color: button.foreground
                size: 13
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                visible: button.text.length > 0
                text: button.text
                font.pixelSize: 13
                color: button.foreground
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    Row {
        objectName: "periodRow"
        spacing: 8
        Repeater {
            model: page.periods
            TintedButton {
                required property string modelData
                required property int index
                objectName: "period_" + modelData
                text: modelData
                tint: index === page.selectedPeriod ? root.accent : Qt.rgba(0.5, 0.5, 0.5, 0.3)
                foreground: index === page.selectedPeriod ? root.primary : root.secondary
                onClicked: page.selectPeriod(index)
            }
        }
    }

    RowLayout {
        objectName: "navigationRow"
        Layout.fillWidth: true
        spacing: 8
        TintedButton {
            objectName: "previousPeriod"
            symbol: "chevron.left"
            foreground: root.primary
            tip: page.previousTooltip
            onClicked: page.showPreviousPeriod()
        }
        Text {
            objectName: "periodLabel"
            Layout.minimumWidth: 100
            horizontalAlignment: Text.AlignHCenter
            text: page.periodLabel
            font.pixelSize: 13
            color: root.secondary
        }
        TintedButton {
            objectName: "nextPeriod"
            symbol: "chevron.right"
            foreground: root.primary
            tip: page.nextTooltip
            enabled: page.canShowNext
            onClicked: page.showNextPeriod()
        }
        Item { Layout.fillWidth: true }
        TintedButton {
            objectName: "clearButton"
            symbol: "trash"
            text: page.clearButtonText
            foreground: root.destructive
            tip: page.clearTooltip
            onClicked: page.clearStatistics()
        }
    }

    ColumnLayout {
        objectName: "figures"
        Layout.fillWidth: true
        spacing: 16
        Repeater {
            model: page.cardRows
            RowLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 16
                Repeater {
                    model: modelData
                    StatisticsCard {
                        required property var modelData
                        objectName: "card_" + modelData.title
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        title: modelData.title
                        value: modelData.value
                        fixedWidth: true
                        background: page.cardBackground
                        primary: root.primary
                        secondary: root.secondary
                    }
                }
            }
        }
        Text {
            objectName: "modelHeading"
            visible: page.modelStatistics.length > 0
            topPadding: 4
            text: "按模型统计"
            font.pixelSize: 15
            font.weight: Font.DemiBold
            color: root.primary
        }
        Repeater {
            model: page.modelStatistics
            ModelStatisticsCard {
                required property var modelData
                objectName: "modelCard_" + modelData.modelName
                Layout.fillWidth: true
                modelStat: modelData
                primary: root.primary
                secondary: root.secondary
            }
        }
    }

    Dialog {
        id: clearAlert
        objectName: "clearAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 320
        title: page.clearAlertTitle
        // the keyboard comes to the confirmation: Return is its default 确定, Escape 取消
        focus: true
        closePolicy: Popup.CloseOnEscape
        onRejected: page.cancelClear()
        onAccepted: page.confirmClear()
        Overlay.modal: AlertDimming { shade: clearAlert.palette.shadow }
        contentItem: Text {
            text: page.clearAlertText
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: root.primary
            focus: true
            Keys.onReturnPressed: clearAlert.accept()
            Keys.onEnterPressed: clearAlert.accept()
        }
        footer: DialogButtonBox {
            PrimaryButton {
                objectName: "confirmClear"
                text: "确定"
                highlighted: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            SecondaryButton {
                objectName: "cancelClear"
                text: "取消"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
    }
}
