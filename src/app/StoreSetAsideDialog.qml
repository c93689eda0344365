import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// At the start, the store was found unreadable and kept aside (where it is, and that the
// application starts empty), or sessions in it were left out as unreadable: until the user has
// read it.
Loader {
    id: root
    required property var status
    // Closed while nothing behind it had the keyboard yet (it opened with the window).
    signal closedWithoutFocus()

    active: status !== null && status.setAsideNotice !== ""
    sourceComponent: Component {
        Dialog {
            id: notice
            objectName: "storeSetAsideDialog"
            parent: Overlay.overlay
            anchors.centerIn: parent
            modal: true
            // The keyboard is the notice's while it shows: Escape closes it, and typing does not
            // reach the chat input behind it.
            focus: true
            closePolicy: Popup.CloseOnEscape
            visible: true
            title: root.status.setAsideTitle
            // Where the keyboard goes back to once it is closed (the chat input).
            property Item returnFocus: null
            onOpened: {
                const item = okButton.Window.window ? okButton.Window.window.activeFocusItem : null
                returnFocus = item !== okButton.Window.contentItem ? item : null
                okButton.forceActiveFocus(Qt.TabFocusReason)
            }
            onClosed: {
                // After the popup has settled the focus itself.
                const item = returnFocus
                if (item)
                    Qt.callLater(() => item.forceActiveFocus())
                else
                    root.closedWithoutFocus()
                root.status.dismissSetAsideNotice()
            }
            // A screen that loads behind it and takes the keyboard gives it back, to get it again
            // once the notice is closed.
            Connections {
                target: okButton.Window.window
                function onActiveFocusItemChanged() {
                    const item = okButton.Window.window ? okButton.Window.window.activeFocusItem : null
                    if (item !== null && !okButton.activeFocus && okButton.visible) {
                        if (item !== okButton.Window.contentItem)
                            returnFocus = item
                        okButton.forceActiveFocus(Qt.TabFocusReason)
                    }
                }
            }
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
                // the window's own button and ring: it has the keyboard as the notice shows (for
                // Return), marked as from the keys so that the ring shows it, light or dark
                SecondaryButton {
                    id: okButton
                    objectName: "storeSetAsideOk"
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: "知道了"
                    // closed as Escape closes it, so that the keyboard goes back where it was
                    // (dismissed at once, the notice went before giving it back)
                    onClicked: notice.close()
                    // the notice's one answer: Return and Enter give it too
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                }
            }
        }
    }
}
