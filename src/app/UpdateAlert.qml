import QtQuick
import QtQuick.Controls

// The update checker's alerts, one at a time and modal over the window: the update found, the
// download's outcome, the install confirmation, the progress while it installs, errors, and
// the about page's check results.
Loader {
    id: root
    required property var checker

    active: checker.alertVisible
    sourceComponent: Component {
        Dialog {
            objectName: "updateAlert"
            parent: Overlay.overlay
            anchors.centerIn: parent
            modal: true
            closePolicy: Popup.NoAutoClose
            visible: true
            title: root.checker.alertTitle
            Row {
                spacing: 12
                BusyIndicator {
                    objectName: "updateAlertProgress"
                    visible: root.checker.alertStyle === "progress"
                    running: visible
                    width: 24
                    height: 24
                }
                SymbolIcon {
                    visible: root.checker.alertStyle === "warning" || root.checker.alertStyle === "critical"
                    name: "exclamationmark.triangle.fill"
                    color: root.checker.alertStyle === "critical" ? "#e5484d" : "#f5a524"
                    size: 24
                }
                Label {
                    objectName: "updateAlertText"
                    width: 380
                    text: root.checker.alertText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                }
            }
            footer: Item {
                implicitHeight: buttons.implicitHeight + 24
                visible: root.checker.alertButtons.length > 0
                Row {
                    id: buttons
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Repeater {
                        model: root.checker.alertButtons
                        Button {
                            required property int index
                            required property string modelData
                            objectName: "updateAlertButton_" + index
                            text: modelData
                            onClicked: root.checker.respondToAlert(index)
                        }
                    }
                }
            }
        }
    }
}
