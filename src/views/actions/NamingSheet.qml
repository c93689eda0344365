import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tegu.Views.Common

// The small naming sheet: title, field (and optional label and hint), cancel and confirm.
// Escape cancels; Return confirms only while the confirm button is enabled.
Popup {
    id: root
    property string title
    property string label
    property string hint
    property string placeholder
    property string text
    property string confirmText: "保存"
    property bool canConfirm: false
    signal edited(string text)
    signal confirmed()
    signal cancelled()

    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: 400
    padding: 24
    onOpened: field.forceActiveFocus()

    contentItem: ColumnLayout {
        objectName: root.objectName + "Content"
        spacing: 20
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: root.title
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            Label { visible: root.label.length > 0; text: root.label; font.pixelSize: 13; font.weight: Font.Medium }
            InputField {
                id: field
                objectName: "namingField"
                Layout.fillWidth: true
                placeholderText: root.placeholder
                text: root.text
                onTextEdited: root.edited(text)
                Keys.onReturnPressed: if (root.canConfirm) root.confirmed()
                Keys.onEnterPressed: if (root.canConfirm) root.confirmed()
                Keys.onEscapePressed: root.cancelled()
            }
            Label { visible: root.hint.length > 0; text: root.hint; font.pixelSize: 11; color: "gray" }
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 12
            SecondaryButton { objectName: "namingCancel"; text: "取消"; onClicked: root.cancelled() }
            PrimaryButton {
                objectName: "namingConfirm"
                text: root.confirmText
                highlighted: true
                enabled: root.canConfirm
                onClicked: root.confirmed()
            }
        }
    }
}
