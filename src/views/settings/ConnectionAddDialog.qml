import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// The address of a new website connection; the text and both buttons are the page's.
ModalSheet {
    id: dialog
    required property ConnectionsSettingsModel connections

    objectName: "connectionAddDialog"
    width: 400
    padding: 24
    visible: connections.showingAddConnection
    onRejected: connections.cancelAddConnection()

    defaultButton: saveButton
    contentItem: Column {
        spacing: 20
        Keys.onReturnPressed: dialog.pressDefault()
        Keys.onEnterPressed: dialog.pressDefault()
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "添加网站连接"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: dialog.palette.text
        }
        FormField {
            label: "网站域名"
            InputField {
                objectName: "connectionDomainField"
                width: parent.width
                placeholderText: "例如: https://www.example.com"
                text: dialog.connections.connectionDomain
                onTextEdited: dialog.connections.connectionDomain = text
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            SecondaryButton {
                objectName: "cancelConnectionButton"
                text: "取消"
                onClicked: dialog.reject()
            }
            PrimaryButton {
                id: saveButton
                objectName: "saveConnectionButton"
                text: "添加"
                highlighted: true
                enabled: dialog.connections.connectionDomain.length > 0
                onClicked: dialog.connections.saveWebsiteConnection()
            }
        }
    }
}
