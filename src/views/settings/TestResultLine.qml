import QtQuick
import Tegu.Views.Settings

// The line under a card after a test: success with its time, or why it failed.
Row {
    id: line
    property ConnectionTest test
    readonly property bool succeeded: test !== null && test.status === ConnectionTest.Success
    readonly property color tint: succeeded ? "#34c759" : "#ff3b30"

    objectName: "testResult"
    visible: test !== null && (test.status === ConnectionTest.Success || test.status === ConnectionTest.Failed)
    spacing: 4
    SettingsSymbol {
        name: line.succeeded ? "checkmark.circle.fill" : "xmark.circle.fill"
        color: line.tint
        size: 11
        anchors.verticalCenter: parent.verticalCenter
    }
    Text { objectName: "testResultText"; text: line.test ? line.test.resultText : ""; textFormat: Text.PlainText; font.pixelSize: 12; color: line.tint }
}
