import QtQuick
import QtQuick.Controls

// At the start, the store was found unreadable and kept aside (where it is, and that the
// application starts empty), or sessions in it were left out as unreadable: until the user has
// read it.
Loader {
    id: root
    required property var status

    active: status !== null && status.setAsideNotice !== ""
    sourceComponent: Component {
        Dialog {
            objectName: "storeSetAsideDialog"
            parent: Overlay.overlay
            anchors.centerIn: parent
            modal: true
            closePolicy: Popup.CloseOnEscape
            visible: true
            title: root.status.setAsideTitle
            onClosed: root.status.dismissSetAsideNotice()
            Row {
                spacing: 12
                SymbolIcon {
                    name: "exclamationmark.triangle.fill"
                    color: "#f5a524"
                    size: 24
                }
                Label {
                    objectName: "storeSetAsideText"
                    width: 440
                    text: root.status.setAsideNotice
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                }
            }
            footer: Item {
                implicitHeight: okButton.implicitHeight + 24
                Button {
                    id: okButton
                    objectName: "storeSetAsideOk"
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: "知道了"
                    onClicked: root.status.dismissSetAsideNotice()
                }
            }
        }
    }
}
