import QtQuick
import Tegu.Views.Message
import QtQuick.Controls

// The card of one tool call: progress, error, task, result or screenshot, with its
// confirmation and, for a running command, its PID, elapsed time, output and controls.
Rectangle {
    id: card
    property var toolCall
    property bool showResults: false
    property int maxResultDescLength: 50
    property bool hasApprove: false
    property bool hasAlwaysApprove: false
    property bool hasReject: false
    property MessageColors colors: MessageColors { }
    readonly property string toolCallId: cardModel.toolCallId
    readonly property alias viewModel: cardModel

    signal showResultsRequested(bool shown)
    signal approve()
    signal alwaysApprove()
    signal reject()
    signal abort(var record)
    signal backgroundExecution(var record)

    ToolCallCardModel {
        id: cardModel
        toolCall: card.toolCall
        maxResultDescLength: card.maxResultDescLength
        hasApprove: card.hasApprove
        hasAlwaysApprove: card.hasAlwaysApprove
        hasReject: card.hasReject
        onAbort: (record) => card.abort(record)
        onBackgroundExecution: (record) => card.backgroundExecution(record)
    }
    Component.onCompleted: cardModel.appear()
    Component.onDestruction: cardModel.disappear()

    implicitHeight: content.implicitHeight + 16
    radius: 8
    color: colors.alpha(colors.blue, 0.05)

    component Small: Text { font.pixelSize: 11; color: card.colors.secondary }
    component Dot: Text { text: "•"; font.pixelSize: 12; color: card.colors.secondary; anchors.verticalCenter: parent.verticalCenter }

    Column {
        id: content
        x: 8
        y: 8
        width: card.width - 16
        spacing: 8

        // Loading row.
        Flow {
            objectName: "loadingRow"
            visible: cardModel.statusRow === "loading"
            width: parent.width
            spacing: 8
            BusyIndicator { width: 16; height: 16; running: parent.visible }
            Small { text: cardModel.loadingLabel }
            PlainTextButton { visible: cardModel.showsDetailButton; text: "详情"; help: "详情"; color: card.colors.blue; onClicked: cardModel.openLoadingDetail() }
            Small { visible: cardModel.showsCommandBlock; text: "• " + cardModel.pidText }
            Small { objectName: "elapsed"; visible: cardModel.showsCommandBlock; text: "• " + cardModel.elapsedText }
            Small { visible: cardModel.showsCommandBlock && cardModel.outputPreview.length > 0; text: "• " + cardModel.outputPreview }
            PlainTextButton { visible: cardModel.showsCommandBlock && cardModel.outputPreview.length > 0; text: "输出"; help: "查看完整输出"; color: card.colors.blue; onClicked: cardModel.showOutputModal = true }
            PlainTextButton { objectName: "abortButton"; visible: cardModel.showsCommandBlock; text: "中止"; help: "中止命令执行"; color: card.colors.red; onClicked: cardModel.abortCommand() }
            PlainTextButton { objectName: "backgroundButton"; visible: cardModel.showsBackgroundButton; text: "后台执行"; help: "不再等待命令完成，直接响应给AI"; color: card.colors.blue; onClicked: cardModel.stopWaiting() }
        }

        // Error row.
        Row {
            objectName: "errorRow"
            visible: cardModel.statusRow === "error"
            width: parent.width
            spacing: 8
            MessageSymbol { name: "exclamationmark.triangle"; color: card.colors.orange; anchors.verticalCenter: parent.verticalCenter }
            Text { objectName: "errorText"; width: parent.width - 20; text: cardModel.errorText; textFormat: Text.PlainText; wrapMode: Text.Wrap; font.pixelSize: 12; color: card.colors.secondary }
        }

        // Task row.
        Column {
            objectName: "taskRow"
            visible: cardModel.statusRow === "task"
            spacing: 12
            Row {
                spacing: 8
                MessageSymbol { name: "checkmark.circle.fill"; color: card.colors.green; anchors.verticalCenter: parent.verticalCenter }
                Text { text: cardModel.taskTitle; font.pixelSize: 12; color: card.colors.secondary }
            }
            Column {
                spacing: 4
                Repeater {
                    model: cardModel.taskNodes
                    delegate: Text { required property string modelData; text: modelData; font.pixelSize: 13; font.weight: Font.Medium; color: card.colors.primary }
                }
            }
        }

        // Result and screenshot rows.
        Row {
            objectName: "resultRow"
            visible: cardModel.statusRow === "result" || cardModel.statusRow === "screenshot" || cardModel.statusRow === "stopped"
            width: parent.width
            spacing: 8
            MessageSymbol {
                objectName: "resultMark"
                readonly property bool stopped: cardModel.statusRow === "stopped"
                name: stopped ? "stop.fill" : "checkmark.circle.fill"
                color: stopped ? card.colors.orange : card.colors.green
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                id: resultLabel
                objectName: "resultLabel"
                width: Math.min(implicitWidth, parent.width - extras.implicitWidth - 28)
                text: cardModel.statusRow === "screenshot" ? cardModel.screenshotLabel : cardModel.resultLabel
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 12
                color: card.colors.secondary
                anchors.verticalCenter: parent.verticalCenter
            }
            Row {
                id: extras
                spacing: 8
                visible: cardModel.showsResultExtras
                anchors.verticalCenter: parent.verticalCenter
                Dot { visible: cardModel.durationText.length > 0 }
                Text { visible: cardModel.durationText.length > 0; text: cardModel.durationText; font.pixelSize: 12; color: card.colors.secondary }
                Dot { visible: resultsButton.visible }
                PlainTextButton {
                    id: resultsButton
                    objectName: "resultsButton"
                    visible: cardModel.statusRow === "result" && cardModel.resultCountText.length > 0
                    symbol: "doc.text.magnifyingglass"
                    text: cardModel.resultCountText
                    textSize: 12
                    color: card.colors.blue
                    onClicked: card.showResultsRequested(!card.showResults)
                    ResultsPopover {
                        y: parent.height
                        visible: card.showResults
                        cardModel: cardModel
                        colors: card.colors
                        onClosed: if (card.showResults) card.showResultsRequested(false)
                    }
                }
                Dot { visible: outputButton.visible }
                PlainTextButton {
                    id: outputButton
                    visible: (cardModel.statusRow === "result" || cardModel.statusRow === "stopped") && cardModel.showsOutputButton
                    symbol: "terminal"
                    text: "输出"
                    textSize: 12
                    color: card.colors.blue
                    help: "查看命令输出"
                    onClicked: cardModel.showOutputModal = true
                }
            }
        }

        // The picture.
        Loader {
            active: cardModel.screenshotSource.length > 0
            visible: active
            sourceComponent: Item {
                width: 120
                height: 120
                ImagePreviewComponent { imageSource: cardModel.screenshotSource; thumbnailSize: 120; colors: card.colors }
                Rectangle { anchors.fill: parent; radius: 6; color: "transparent"; border.width: 1; border.color: card.colors.alpha(card.colors.gray, 0.3) }
            }
        }

        // Confirmation.
        Loader {
            active: cardModel.confirmationArea === "bar"
            visible: active
            width: parent.width
            sourceComponent: ConfirmationBar {
                width: content.width
                message: cardModel.confirmationMessage
                hasAlwaysApprove: card.hasAlwaysApprove
                colors: card.colors
                onApprove: card.approve()
                onAlwaysApprove: card.alwaysApprove()
                onReject: card.reject()
            }
        }
        Rectangle {
            objectName: "statusPill"
            visible: cardModel.confirmationArea === "approved" || cardModel.confirmationArea === "rejected"
            width: pill.implicitWidth + 24
            height: pill.implicitHeight + 12
            radius: 6
            color: card.colors.alpha(card.colors.gray, 0.1)
            Row {
                id: pill
                anchors.centerIn: parent
                spacing: 4
                MessageSymbol {
                    name: cardModel.confirmationArea === "approved" ? "checkmark.circle.fill" : "xmark.circle.fill"
                    color: cardModel.confirmationArea === "approved" ? card.colors.green : card.colors.red
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text { text: cardModel.confirmationArea === "approved" ? "已允许" : "已拒绝"; font.pixelSize: 12; color: card.colors.secondary }
            }
        }
    }

    TextSheet {
        visible: cardModel.showLoadingDetail
        text: cardModel.loadingDetailText
        colors: card.colors
        onClosed: cardModel.showLoadingDetail = false
    }
    TextSheet {
        visible: cardModel.showOutputModal
        text: cardModel.outputText
        monospaced: true
        fixedSize: true
        colors: card.colors
        onClosed: cardModel.showOutputModal = false
    }
}
