import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// The agents section: the user's own agents, with the add/edit sheet and the delete question.
Column {
    id: page
    required property color secondary
    required property color plate
    readonly property AgentsSettingsModel model: agentModel

    objectName: "agentsPage"
    spacing: 12

    AgentsSettingsModel { id: agentModel }

    Item {
        width: parent.width
        height: Math.max(intro.implicitHeight, addButton.implicitHeight) + 8
        Text {
            id: intro
            text: "自定义智能体，添加的智能体会被保存到本地。"
            font.pixelSize: 13
            color: page.secondary
            anchors.verticalCenter: addButton.verticalCenter
        }
        PlainHeaderButton {
            id: addButton
            objectName: "addAgentButton"
            anchors.right: parent.right
            symbol: "plus"
            text: "添加智能体"
            plate: page.plate
            foreground: page.secondary
            onClicked: page.model.openAddForm()
        }
    }
    Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

    // a deletion that could not be written; the sheet shows a failed save itself
    Text {
        objectName: "agentsSaveError"
        visible: text.length > 0 && !page.model.showingAddAgent
        width: parent.width
        topPadding: 8
        text: page.model.saveError
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        font.pixelSize: 12
        color: "#ff3b30"
    }
    Text {
        objectName: "noAgentsText"
        visible: !page.model.hasAgents
        topPadding: 8
        text: "暂无自定义智能体"
        font.pixelSize: 13
        color: page.secondary
    }
    // a row per agent, made only while in view
    PageList {
        objectName: "agentRows"
        visible: page.model.hasAgents
        width: parent.width
        spacing: 8
        model: page.model.agents
        delegate: Item {
            id: row
            required property var modelData
            required property int index
            objectName: "agentRow_" + index
            height: texts.implicitHeight
            Column {
                id: texts
                anchors.left: parent.left
                anchors.right: buttons.left
                anchors.rightMargin: 8
                spacing: 4
                Row {
                    spacing: 6
                    Text { text: row.modelData.title; font.pixelSize: 14; font.weight: Font.Medium; color: page.palette.text; textFormat: Text.PlainText }
                    Rectangle {
                        visible: row.modelData.isSubAgent
                        anchors.verticalCenter: parent.verticalCenter
                        width: badge.implicitWidth + 8
                        height: badge.implicitHeight + 2
                        radius: 3
                        color: Qt.rgba(0, 0.48, 1, 0.7)
                        Text { id: badge; anchors.centerIn: parent; text: "可作为子代理"; font.pixelSize: 10; color: "white" }
                    }
                }
                Text {
                    visible: row.modelData.description.length > 0
                    width: parent.width
                    text: row.modelData.description
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: page.secondary
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    width: parent.width
                    text: row.modelData.prompt
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: page.secondary
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    maximumLineCount: 2
                }
            }
            Row {
                id: buttons
                anchors.right: parent.right
                spacing: 8
                CardIconButton {
                    objectName: "editAgentButton_" + row.index
                    symbol: "pencil"
                    tint: page.secondary
                    onClicked: page.model.startEditing(row.index)
                }
                CardIconButton {
                    objectName: "deleteAgentButton_" + row.index
                    symbol: "trash"
                    tint: "red"
                    onClicked: page.model.requestDelete(row.index)
                }
            }
        }
    }

    AgentEditSheet { model: page.model; secondary: page.secondary }

    Dialog {
        objectName: "deleteAgentConfirmation"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        visible: page.model.showingDeleteConfirmation
        title: "确认删除"
        Text { text: "确定要删除此自定义智能体吗？此操作无法撤销。"; font.pixelSize: 13; color: page.palette.text }
        footer: DialogButtonBox {
            SecondaryButton {
                objectName: "confirmDeleteAgentButton"
                text: "删除"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: page.model.deleteAgent()
            }
            SecondaryButton {
                objectName: "cancelDeleteAgentButton"
                text: "取消"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                onClicked: page.model.cancelDelete()
            }
        }
        onClosed: if (page.model.showingDeleteConfirmation) page.model.cancelDelete()
    }
}
