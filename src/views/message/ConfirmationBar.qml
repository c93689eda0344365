import QtQuick
import Tegu.Views.Message
import QtQuick.Controls
import Tegu.Views.Common

// A yes-or-no question about a pending tool call; once answered it shows the answer.
Rectangle {
    id: bar
    property string message
    property bool hasAlwaysApprove: false
    property MessageColors colors: MessageColors { }
    readonly property alias state: answer.state
    signal approve()
    signal alwaysApprove()
    signal reject()

    ConfirmationBarModel {
        id: answer
        onApproved: bar.approve()
        onAlwaysApproved: bar.alwaysApprove()
        onRejected: bar.reject()
    }

    // The question (a command, its folder) is what the user approves: it is shown whole,
    // wrapped anywhere, and scrolls when it is taller than the bar may grow.
    readonly property int maxQuestionHeight: 160
    implicitHeight: Math.max(questionView.height, buttons.implicitHeight, answered.implicitHeight) + 16
    radius: 8
    color: colors.alpha(colors.gray, 0.1)

    component AnswerButton: AbstractButton {
        id: button
        FocusRing {}
        property color tint
        implicitWidth: label.implicitWidth + 24
        implicitHeight: label.implicitHeight + 8
        background: Rectangle { radius: 4; color: Qt.rgba(button.tint.r, button.tint.g, button.tint.b, 0.8) }
        contentItem: Text { id: label; text: button.text; font.pixelSize: 12; color: "white"; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
    }

    Flickable {
        id: questionView
        objectName: "confirmationScroll"
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.right: answer.state === "pending" ? buttons.left : answered.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        height: Math.min(question.implicitHeight, bar.maxQuestionHeight)
        contentWidth: width
        contentHeight: question.implicitHeight
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: questionView.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
        TextEdit {
            id: question
            objectName: "confirmationQuestion"
            width: questionView.width - 10 // room for the scroll bar
            text: bar.message
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
            font.pixelSize: 13
            color: bar.colors.primary
        }
    }
    Row {
        id: buttons
        visible: answer.state === "pending"
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        AnswerButton { objectName: "allowButton"; text: "允许"; tint: bar.colors.blue; onClicked: answer.approve() }
        AnswerButton { objectName: "alwaysAllowButton"; visible: bar.hasAlwaysApprove; text: "总是允许"; tint: bar.colors.green; onClicked: answer.alwaysApprove() }
        AnswerButton { objectName: "rejectButton"; text: "拒绝"; tint: bar.colors.gray; onClicked: answer.reject() }
    }
    Row {
        id: answered
        visible: answer.state !== "pending"
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        MessageSymbol {
            name: answer.state === "approved" ? "checkmark.circle.fill" : "xmark.circle.fill"
            color: answer.state === "approved" ? bar.colors.green : bar.colors.red
            anchors.verticalCenter: parent.verticalCenter
        }
        Text { text: answer.state === "approved" ? "已允许" : "已拒绝"; font.pixelSize: 12; color: bar.colors.secondary }
    }
}
