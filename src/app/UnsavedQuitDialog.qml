import QtQuick
import QtQuick.Controls

// At quit, changes not saved yet: which, and why; wait for them (the application then quits by
// itself) or quit without them.
Loader {
    id: root
    required property var status

    active: status !== null && status.quitQuestion
    sourceComponent: Component {
        Dialog {
            objectName: "unsavedQuitDialog"
            parent: Overlay.overlay
            anchors.centerIn: parent
            modal: true
            closePolicy: Popup.NoAutoClose
            visible: true
            title: "更改尚未保存"
            Row {
                spacing: 12
                BusyIndicator {
                    visible: root.status.quitWaiting
                    running: visible
                    width: 24
                    height: 24
                }
                SymbolIcon {
                    visible: !root.status.quitWaiting
                    name: "exclamationmark.triangle.fill"
                    color: "#f5a524"
                    size: 24
                }
                Label {
                    objectName: "unsavedQuitText"
                    width: 400
                    text: root.status.quitText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                }
            }
            footer: Item {
                implicitHeight: buttons.implicitHeight + 24
                Row {
                    id: buttons
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Button {
                        objectName: "unsavedQuitWait"
                        text: "等待保存"
                        enabled: !root.status.quitWaiting
                        onClicked: root.status.waitForSave()
                    }
                    Button {
                        objectName: "unsavedQuitDiscard"
                        text: "不保存，直接退出"
                        onClicked: root.status.quitWithoutSaving()
                    }
                }
            }
        }
    }
}
