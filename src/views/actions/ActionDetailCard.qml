import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tegu.Views.Actions

// The selected action: name with run, rename and delete, its settings, its rounds, its date.
ActionCard {
    id: root
    required property ActionsViewModel model
    objectName: "actionDetailCard"

    RowLayout {
        width: parent.width
        Label {
            objectName: "actionName"
            text: root.model.name
            font.pixelSize: 16
            font.weight: Font.DemiBold
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Item {
            implicitWidth: 22
            implicitHeight: 22
            BusyIndicator { anchors.fill: parent; visible: root.model.isExecuting; running: visible }
            IconButton {
                objectName: "runButton"
                anchors.fill: parent
                visible: !root.model.isExecuting
                enabled: !root.model.isExecuting
                symbol: "play.fill"
                tip: "执行动作"
                onClicked: root.model.executeAction()
            }
        }
        IconButton { objectName: "editButton"; symbol: "pencil"; tip: "编辑"; onClicked: root.model.editActionName() }
        IconButton { objectName: "deleteButton"; symbol: "trash"; tip: "删除"; onClicked: root.model.deleteAction() }
    }
    Column {
        spacing: 8
        Repeater {
            model: root.model.settingsRows
            Row {
                spacing: 6
                required property var modelData
                ActionSymbol { name: modelData.icon; size: 11; anchors.verticalCenter: parent.verticalCenter }
                Label { text: modelData.text; font.pixelSize: 12; color: "gray" }
            }
        }
    }
    Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
    CardList {
        id: rounds
        objectName: "roundList"
        width: parent.width
        heightBound: root.listHeightBound
        spacing: 16
        // a change of the action changes rounds in place
        rows: root.model.rounds
        delegate: ActionMessageRound {
            required property var modelData
            required property int index
            objectName: "actionRound" + index
            width: rounds.width
            round: modelData
        }
    }
    Label { text: root.model.createdText; font.pixelSize: 12; color: "gray" }
}
