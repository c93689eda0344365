import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tegu.Views.Actions
import Tegu.Views.Common

// The actions tab: the saved actions on the left, the selected one's card, triggers and
// history on the right, and the add-trigger and rename sheets.
Item {
    id: root
    objectName: "actionsView"
    property ActionsViewModel model: ActionsViewModel {}

    ColumnLayout {
        objectName: "actionsEmpty"
        visible: !root.model.hasActions
        anchors.centerIn: parent
        spacing: 8
        Label { Layout.alignment: Qt.AlignHCenter; text: "暂无保存的动作"; font.pixelSize: 16; color: "gray" }
        Label {
            Layout.alignment: Qt.AlignHCenter
            leftPadding: 40
            rightPadding: 40
            horizontalAlignment: Text.AlignHCenter
            text: "在聊天界面完成对话后，可以保存为动作以便重复执行"
            font.pixelSize: 13
            color: "gray"
        }
    }

    RowLayout {
        visible: root.model.hasActions
        anchors.fill: parent
        spacing: 0
        onVisibleChanged: if (visible) root.model.selectFirstActionIfNeeded()

        Rectangle {
            objectName: "actionList"
            Layout.preferredWidth: 160
            Layout.fillHeight: true
            color: root.model.listBackground
            ColumnLayout {
                anchors.fill: parent
                spacing: 0
                Item { Layout.preferredHeight: 36 }
                ListView {
                    id: actionListView
                    objectName: "actionListView"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    // room inside the clip for a row's ring
                    topMargin: 4
                    leftMargin: 8
                    rightMargin: 8
                    bottomMargin: 8
                    spacing: 4
                    clip: true
                    // choosing an action changes two rows: the list keeps its place
                    model: root.model.actionList
                    ScrollBar.vertical: ScrollBar {}
                    delegate: AbstractButton {
                        id: actionRow
                        required property string actionId
                        required property string actionName
                        required property bool isSelected
                        required property int index
                        objectName: "actionRow" + index
                        FocusRing {}
                        width: ListView.view.width - 16
                        implicitHeight: rowLabel.implicitHeight + 16
                        hoverEnabled: true
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                        onClicked: root.model.select(actionRow.actionId)
                        // Up and Down go on from the row that has the keyboard (the one chosen by
                        // Space too), with its ring, the list scrolled only to keep it in view;
                        // the list's own current row would start from wherever it was left
                        onActiveFocusChanged: if (activeFocus) actionListView.currentIndex = index
                        Keys.onUpPressed: step(-1)
                        Keys.onDownPressed: step(1)
                        function step(by) {
                            const to = index + by
                            if (to < 0 || to >= actionListView.count)
                                return
                            // made and in view, then given the keyboard (it becomes the
                            // current row as it takes it); made current first, it would take the
                            // keyboard from the list unmarked
                            actionListView.positionViewAtIndex(to, ListView.Contain)
                            const next = actionListView.itemAtIndex(to)
                            if (next)
                                next.forceActiveFocus(Qt.TabFocusReason)
                        }
                        background: Rectangle {
                            radius: 6
                            color: actionRow.isSelected ? Qt.rgba(palette.highlight.r, palette.highlight.g, palette.highlight.b, 0.1) : "transparent"
                        }
                        contentItem: Label {
                            id: rowLabel
                            leftPadding: 12
                            rightPadding: 12
                            verticalAlignment: Text.AlignVCenter
                            text: actionRow.actionName
                            font.pixelSize: 13
                            elide: Text.ElideRight
                        }
                    }
                }
                Item { visible: root.model.compact; Layout.preferredHeight: 50 }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Label {
                visible: !root.model.hasSelection
                anchors.centerIn: parent
                text: "选择一个动作查看详情"
                font.pixelSize: 16
                color: "gray"
            }
            ScrollView {
                objectName: "actionDetail"
                visible: root.model.hasSelection
                anchors.fill: parent
                contentWidth: availableWidth
                Column {
                    width: parent.width
                    padding: 20
                    spacing: 20
                    ActionDetailCard { width: parent.width - 40; model: root.model }
                    TriggersSection { width: parent.width - 40; model: root.model }
                    ExecutionHistorySection { width: parent.width - 40; model: root.model }
                }
            }
        }
    }

    NamingSheet {
        objectName: "addTriggerSheet"
        visible: root.model.showingAddTriggerModal && root.model.hasActions
        title: "添加触发器"
        label: "Cron 表达式"
        hint: "格式: 秒 分 时 日 月 周"
        placeholder: "例如: 0 0 9 * * (每天9点)"
        text: root.model.newCronExpression
        confirmText: "添加"
        canConfirm: root.model.canAddTrigger
        onEdited: (text) => root.model.newCronExpression = text
        onConfirmed: root.model.addTrigger()
        onCancelled: root.model.cancelAddTrigger()
    }
    NamingSheet {
        objectName: "renameSheet"
        visible: root.model.showingEditActionName && root.model.hasActions
        title: "编辑动作名称"
        placeholder: "动作名称"
        text: root.model.editingActionName
        canConfirm: root.model.canSaveName
        onEdited: (text) => root.model.editingActionName = text
        onConfirmed: root.model.saveActionName()
        onCancelled: root.model.cancelEditName()
    }
}
