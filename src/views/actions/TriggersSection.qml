import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tegu.Views.Actions
import Tegu.Views.Common

// The action's cron triggers: add, edit in place, switch, delete.
ActionCard {
    id: root
    required property ActionsViewModel model
    objectName: "triggersSection"
    spacing: 12

    RowLayout {
        width: parent.width
        Label { text: "触发器"; font.pixelSize: 15; font.weight: Font.DemiBold; Layout.fillWidth: true }
        IconButton { objectName: "addTriggerButton"; symbol: "plus.circle.fill"; tint: palette.highlight; onClicked: root.model.openAddTrigger() }
    }
    Label {
        visible: root.model.triggers.length === 0
        topPadding: 8
        bottomPadding: 8
        text: "暂无触发器，点击上方 + 添加"
        font.pixelSize: 12
        color: "gray"
    }
    CardList {
        id: triggers
        objectName: "triggerList"
        width: parent.width
        heightBound: root.listHeightBound
        spacing: 8
        // a switch or an edit changes its row in place
        rows: root.model.triggers
        delegate: Rectangle {
            id: row
            required property var modelData
            required property int index
            objectName: "triggerRow" + index
            width: triggers.width
            height: content.implicitHeight + 20
            radius: 8
            color: modelData.isEnabled ? Qt.rgba(0, 0.6, 0, 0.05) : Qt.rgba(0.5, 0.5, 0.5, 0.05)
            RowLayout {
                id: content
                x: 10
                y: 10
                width: parent.width - 20
                Column {
                    Layout.fillWidth: true
                    spacing: 4
                    Label { text: row.modelData.type; font.pixelSize: 13; font.weight: Font.Medium }
                    InputField {
                        objectName: "triggerEditField"
                        visible: row.modelData.editing
                        width: 240
                        placeholderText: "Cron表达式"
                        font.pixelSize: 12
                        text: root.model.editingCronExpression
                        onTextEdited: root.model.editingCronExpression = text
                    }
                    Label {
                        objectName: "triggerCron"
                        visible: !row.modelData.editing
                        text: row.modelData.cronExpression
                        font.pixelSize: 11
                        color: "gray"
                    }
                }
                PrimaryButton {
                    objectName: "triggerSave"
                    visible: row.modelData.editing
                    text: "保存"
                    highlighted: true
                    onClicked: root.model.updateTrigger(row.modelData.id)
                }
                ToggleSwitch {
                    objectName: "triggerSwitch"
                    visible: !row.modelData.editing
                    checked: row.modelData.isEnabled
                    onToggled: root.model.toggleTrigger(row.modelData.id)
                }
                IconButton {
                    objectName: "triggerEdit"
                    visible: !row.modelData.editing
                    symbol: "pencil"
                    onClicked: root.model.startEditingTrigger(row.modelData.id)
                }
                IconButton {
                    objectName: "triggerDelete"
                    visible: !row.modelData.editing
                    symbol: "trash"
                    onClicked: root.model.deleteTrigger(row.modelData.id)
                }
            }
        }
    }
}
