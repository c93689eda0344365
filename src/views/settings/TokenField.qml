import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// The API token: masked until the eye button shows it.
Row {
    id: row
    property string token
    property color secondary
    property bool showToken: false
    property string placeholder: "输入 API Token"
    signal edited(string token)

    spacing: 8
    InputField {
        objectName: "tokenField"
        width: row.width - 38
        text: row.token
        echoMode: row.showToken ? TextInput.Normal : TextInput.Password
        placeholderText: row.placeholder
        onTextEdited: row.edited(text)
    }
    CardIconButton {
        objectName: "showTokenButton"
        width: 30
        height: 30
        symbol: row.showToken ? "eye.slash" : "eye"
        tint: row.secondary
        help: row.showToken ? "隐藏" : "显示"
        onClicked: row.showToken = !row.showToken
    }
}
