import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// One memory: its text with edit and delete, when it was made and changed, the model of its
// vector and a preview of it (or why there is none). While the owner edits it, an editor
// with save and cancel stands in its place.
Rectangle {
    id: row
    required property var memory
    required property bool isEditing
    // the unsaved text while editing: the page's, so that it outlives this row
    required property string editText
    // why the last save of the edit was refused, shown under the editor
    property string editError
    required property color secondary
    required property color fill
    signal editPressed()
    signal contentEdited(string text)
    signal cancelPressed()
    signal deletePressed()

    objectName: "memoryItem"
    implicitHeight: column.implicitHeight + 24
    radius: 8
    color: fill

    // how the keyboard came to the control that switched the row's mode, while it follows the
    // switch (into the editor as it opens, back to the pencil as the edit ends); -1: it stays
    property int keysFollow: -1
    function reasonOf(control) {
        return !control.activeFocus ? -1 : control.visualFocus ? Qt.TabFocusReason : Qt.OtherFocusReason
    }
    // 保存 and 取消 leave edit mode, and the keyboard goes back to the pencil that opened it
    function leaveEdit(control, leave) {
        const reason = reasonOf(control)
        leave()
        if (reason >= 0 && !row.isEditing)
            editButton.forceActiveFocus(reason)
    }

    readonly property color previewColor: memory.previewStyle === "error" ? "#ff3b30"
                                         : memory.previewStyle === "vector" ? secondary : "#ff9500"

    Column {
        id: column
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 8

        // display mode: the text and its two buttons
        Item {
            visible: !row.isEditing
            width: parent.width
            height: Math.max(content.implicitHeight, buttons.implicitHeight)
            TabbedText {
                id: content
                objectName: "memoryContent"
                width: parent.width - buttons.width - 12
                text: row.memory.content
                font.pixelSize: 14
                color: row.palette.text
            }
            Row {
                id: buttons
                anchors.right: parent.right
                spacing: 8
                CardIconButton {
                    id: editButton
                    objectName: "editMemoryButton"
                    symbol: "pencil"
                    tint: row.secondary
                    help: "编辑"
                    onClicked: {
                        row.keysFollow = row.reasonOf(editButton)
                        row.editPressed()
                        row.keysFollow = -1
                    }
                }
                CardIconButton {
                    objectName: "deleteMemoryButton"
                    symbol: "trash"
                    tint: row.secondary
                    help: "删除"
                    onClicked: row.deletePressed()
                }
            }
        }

        // edit mode: the editor, then save and cancel, made while editing only
        Loader {
            width: parent.width
            active: row.isEditing
            visible: active
            sourceComponent: Column {
                spacing: 8
                CustomTextEditorElement {
                    id: editor
                    objectName: "memoryEditor"
                    width: parent.width
                    height: 80
                    placeholder: "请输入记忆内容"
                    // the page's text under edit: the stored one when edit mode began, or what was
                    // typed before this row was let go of
                    Component.onCompleted: {
                        text = row.editText
                        if (row.keysFollow >= 0) {
                            editor.area.cursorPosition = editor.area.length
                            editor.area.forceActiveFocus(row.keysFollow)
                        }
                    }
                    onEdited: (t) => { text = t; row.contentEdited(t) }
                }
                Text {
                    objectName: "memoryEditError"
                    visible: text.length > 0
                    width: parent.width
                    text: row.editError
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: "#ff3b30"
                    font.pixelSize: 12
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8
                    PrimaryButton {
                        id: saveButton
                        objectName: "saveMemoryEditButton"
                        highlighted: true
                        font.pixelSize: 12
                        icon.source: "image://symbols/checkmark/ffffff"
                        icon.width: 12
                        icon.height: 12
                        text: "保存"
                        onClicked: row.leaveEdit(saveButton, () => row.editPressed())
                    }
                    SecondaryButton {
                        id: cancelButton
                        objectName: "cancelMemoryEditButton"
                        font.pixelSize: 12
                        text: "取消"
                        onClicked: row.leaveEdit(cancelButton, () => row.cancelPressed())
                    }
                }
            }
        }

        // the details, in display mode only
        Column {
            visible: !row.isEditing
            topPadding: 4
            width: parent.width
            spacing: 4
            Row {
                spacing: 12
                Row {
                    spacing: 4
                    SettingsSymbol { name: "clock"; color: row.secondary; size: 10; anchors.verticalCenter: parent.verticalCenter }
                    Text { id: createdLabel; text: "创建:"; font.pixelSize: 11; color: row.secondary }
                    Text { text: row.memory.createdDate; font.pixelSize: 11; color: row.secondary; anchors.baseline: createdLabel.baseline }
                    // on the label's baseline: a time of digits alone is shorter than the Chinese texts beside it
                    Text { text: row.memory.createdTime; font.pixelSize: 11; color: row.secondary; anchors.baseline: createdLabel.baseline }
                }
                Row {
                    objectName: "memoryUpdated"
                    visible: row.memory.showsUpdate
                    spacing: 4
                    SettingsSymbol { name: "arrow.clockwise"; color: row.secondary; size: 10; anchors.verticalCenter: parent.verticalCenter }
                    Text { id: updatedLabel; text: "更新:"; font.pixelSize: 11; color: row.secondary }
                    Text { text: row.memory.updatedDate; font.pixelSize: 11; color: row.secondary; anchors.baseline: updatedLabel.baseline }
                    // on the label's baseline: a time of digits alone is shorter than the Chinese texts beside it
                    Text { text: row.memory.updatedTime; font.pixelSize: 11; color: row.secondary; anchors.baseline: updatedLabel.baseline }
                }
            }
            Row {
                width: parent.width
                spacing: 12
                Row {
                    id: modelGroup
                    visible: row.memory.hasModelName
                    spacing: 4
                    SettingsSymbol { name: "brain"; color: row.secondary; size: 10; anchors.verticalCenter: parent.verticalCenter }
                    Text { objectName: "memoryModelName"; text: row.memory.modelName; font.pixelSize: 11; color: row.secondary }
                }
                Row {
                    spacing: 4
                    width: parent.width - (modelGroup.visible ? modelGroup.width + 12 : 0)
                    SettingsSymbol {
                        name: row.memory.previewStyle === "error" ? "exclamationmark.triangle" : "number"
                        color: row.previewColor
                        size: 10
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        objectName: "memoryPreview"
                        width: parent.width - 14
                        text: row.memory.preview
                        font.pixelSize: 11
                        font.family: row.memory.previewStyle === "error" ? font.family : "monospace"
                        color: row.previewColor
                        maximumLineCount: 2
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }
}
