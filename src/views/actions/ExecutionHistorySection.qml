import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tegu.Views.Actions

// The action's runs, newest first, each row opening to the results it recorded.
ActionCard {
    id: root
    required property ActionsViewModel model
    objectName: "executionHistory"
    spacing: 12

    RowLayout {
        width: parent.width
        Label { text: "执行历史"; font.pixelSize: 15; font.weight: Font.DemiBold; Layout.fillWidth: true }
        IconButton {
            objectName: "clearHistoryButton"
            visible: root.model.hasExecutions
            symbol: "trash"
            tint: "red"
            tip: "清理执行历史"
            onClicked: root.model.clearHistory()
        }
    }
    Label {
        visible: !root.model.hasExecutions
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        topPadding: 8
        bottomPadding: 8
        text: "暂无执行记录"
        font.pixelSize: 12
        color: "gray"
    }
    ListView {
        id: list
        objectName: "executionList"
        visible: root.model.hasExecutions
        width: parent.width
        // the list sizes to its rows up to a bound, and scrolls within it
        height: Math.min(contentHeight, root.listHeightBound)
        clip: true
        spacing: 8
        reuseItems: true
        model: root.model.executions
        delegate: ExecutionHistoryRow { width: list.width; executions: root.model.executions }
    }
}
