import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// Adding a Tavily or Exa search engine: its type, name, address and token.
Popup {
    id: sheet
    required property AddSearchEngineForm form
    required property color secondary

    objectName: "addSearchEngineSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    // the keyboard is the sheet's as it opens: typing goes to the name, Escape closes
    focus: true
    closePolicy: Popup.CloseOnEscape
    width: 450
    height: Math.max(350, body.implicitHeight + 40)
    padding: 20
    visible: form.showing
    onClosed: if (form.showing) form.close()
    onOpened: nameField.forceActiveFocus(Qt.PopupFocusReason)

    component Entry: Column {
        property string label
        default property alias control: holder.data
        width: parent ? parent.width : 0
        spacing: 8
        Text { text: label; font.pixelSize: 14; font.weight: Font.DemiBold; color: sheet.palette.text }
        Column { id: holder; width: parent.width }
    }

    contentItem: Column {
        id: body
        spacing: 16
        SheetHeader {
            title: "添加搜索引擎"
            secondary: sheet.secondary
            closeName: "closeAddEngineButton"
            onCloseClicked: sheet.form.close()
        }
        Entry {
            label: "搜索引擎类型"
            Row {
                spacing: 16
                Repeater {
                    model: sheet.form.typeLabels
                    delegate: OptionButton {
                        required property int index
                        required property string modelData
                        objectName: "engineType_" + modelData
                        text: modelData
                        font.pixelSize: 13
                        checked: sheet.form.typeIndex === index
                        onClicked: sheet.form.typeIndex = index
                    }
                }
            }
        }
        Entry {
            label: "自定义名称"
            InputField {
                id: nameField
                objectName: "engineNameField"
                width: parent.width
                font.pixelSize: 13
                text: sheet.form.name
                placeholderText: "请输入自定义搜索引擎名称"
                onTextEdited: sheet.form.name = text
            }
        }
        Entry {
            label: "API 地址"
            InputField {
                objectName: "engineAddressField"
                width: parent.width
                font.pixelSize: 13
                text: sheet.form.baseURL
                placeholderText: "请输入 API 地址"
                onTextEdited: sheet.form.baseURL = text
            }
        }
        Entry {
            label: "API Token"
            TokenField {
                width: parent.width
                token: sheet.form.token
                secondary: sheet.secondary
                placeholder: "请输入 API Token"
                onEdited: (token) => sheet.form.token = token
            }
        }
        Row {
            anchors.right: parent.right
            spacing: 12
            SecondaryButton {
                objectName: "cancelAddEngineButton"
                text: "取消"
                onClicked: sheet.form.close()
            }
            PrimaryButton {
                objectName: "confirmAddEngineButton"
                text: "添加"
                highlighted: true
                enabled: sheet.form.canAdd
                onClicked: sheet.form.add()
            }
        }
    }
}
