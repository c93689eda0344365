import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings

// The test button of a card: its symbol follows the test's state.
Item {
    id: root
    property ConnectionTest test
    property color secondary
    signal pressed()

    implicitWidth: 22
    implicitHeight: 22
    readonly property int status: test ? test.status : ConnectionTest.Idle

    // Shown while the test runs, its symbol giving way to the spinner: a button hidden with the
    // keyboard passed it on to the next one (编辑).
    CardIconButton {
        anchors.fill: parent
        symbolShown: root.status !== ConnectionTest.Testing
        help: "测试连接"
        symbol: root.status === ConnectionTest.Success ? "checkmark.circle"
              : root.status === ConnectionTest.Failed ? "xmark.circle" : "bolt.circle"
        tint: root.status === ConnectionTest.Success ? "#34c759"
            : root.status === ConnectionTest.Failed ? "#ff3b30" : root.secondary
        onClicked: if (root.status !== ConnectionTest.Testing) root.pressed()
    }
    // made only while a test runs: a card of a long list is made as it scrolls into view
    Loader {
        anchors.centerIn: parent
        active: root.status === ConnectionTest.Testing
        sourceComponent: BusyIndicator { objectName: "testSpinner"; running: true; width: 16; height: 16 }
    }
}
