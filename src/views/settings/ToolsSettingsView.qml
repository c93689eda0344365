import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// The built-in tools section: one section per built-in tool, dividers between them, and the
// tool detail, engine detail and add-engine sheets over the page.
Column {
    id: content
    required property color secondary
    required property color accent
    readonly property alias viewModel: tools

    objectName: "toolsSettingsPage"
    spacing: 24
    Component.onCompleted: tools.reload()

    ToolsSettingsModel { id: tools }

    component Rows: SettingsRows {
        page: tools.rows
        secondary: content.secondary
        labelWidth: 140
        multiline: ["searchExcludedHostnames"]
        units: ({ "maxContentLength": "字符", "screenshotWidth": "像素", "screenshotHeight": "像素",
                  "searchResultCount": "条" })
        fieldWidths: ({ "maxContentLength": 100, "screenshotWidth": 100, "screenshotHeight": 100,
                        "searchResultCount": 60 })
    }
    component Caption: Text { font.pixelSize: 12; color: content.secondary; wrapMode: Text.Wrap }
    component Status: Row {
        property bool good
        property string text
        spacing: 6
        SettingsSymbol {
            anchors.verticalCenter: parent.verticalCenter
            name: good ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
            color: good ? "#34C759" : "#FF9500"
            size: 13
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: parent.text
            font.pixelSize: good ? 13 : 12
            color: good ? content.secondary : "#FF9500"
        }
    }

    component ToolSection: Column {
        id: section
        required property string toolId
        readonly property var info: { tools.revision; return tools.tool(toolId) }
        objectName: "toolSection_" + toolId
        width: content.width
        spacing: 8

        // header: the name, and at the right the default switch or what stands for it
        Item {
            width: parent.width
            height: Math.max(name.implicitHeight, right.implicitHeight)
            Text {
                id: name
                anchors.verticalCenter: parent.verticalCenter
                text: section.info.name || ""
                font.pixelSize: 16
                font.weight: Font.Medium
                color: content.palette.text
            }
            Item {
                id: right
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: Math.max(defaultSwitch.visible ? defaultSwitch.implicitWidth : 0,
                                        authorise.visible ? authorise.implicitWidth : 0,
                                        needsEmbedding.visible ? needsEmbedding.implicitWidth : 0)
                implicitHeight: Math.max(defaultSwitch.implicitHeight, authorise.implicitHeight)
                width: implicitWidth
                height: implicitHeight
                Rows {
                    id: defaultSwitch
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    section: "default:" + section.toolId
                    labelWidth: 56
                    visible: !(section.toolId === "system-notification" && !tools.notificationAuthorized)
                             && !(section.toolId === "memory-update" && !tools.hasEmbeddingModel)
                }
                AbstractButton {
                    id: authorise
                    objectName: "authoriseNotificationsButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: section.toolId === "system-notification" && !tools.notificationAuthorized
                    leftPadding: 16
                    rightPadding: 16
                    topPadding: 6
                    bottomPadding: 6
                    background: Rectangle { radius: 6; color: content.accent }
                    contentItem: Text { text: "授权"; font.pixelSize: 13; color: "white" }
                    onClicked: tools.requestNotificationPermission()
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                }
                Text {
                    id: needsEmbedding
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: section.toolId === "memory-update" && !tools.hasEmbeddingModel
                    text: "需配置嵌入模型"
                    font.pixelSize: 13
                    color: content.secondary
                }
            }
        }
        // the short description and the detail button
        Row {
            spacing: 8
            Text {
                text: section.info.description || ""
                font.pixelSize: 13
                color: content.secondary
            }
            CardIconButton {
                objectName: "toolDetailButton_" + section.toolId
                width: 16
                height: 16
                symbol: "questionmark.circle"
                tint: content.secondary
                onClicked: tools.showToolDetail(section.toolId)
            }
        }

        // what the tool has beyond its header, made for that tool only
        Loader {
            width: parent.width
            visible: item !== null
            sourceComponent: ({
                "web-search": webSearch,
                "web-content": webContent,
                "web-screenshot": webScreenshot,
                "skills": skills,
                "system-notification": notification,
                "memory-update": memoryUpdate,
                "delegate-to-subagent": subAgent
            })[section.toolId] || null
        }
        Component.onCompleted: if (toolId === "system-notification") tools.refreshNotificationStatus()

        // web search: the engines, the results per engine, the excluded domains
        Component {
            id: webSearch
            Column {
                spacing: 4
                topPadding: 8
                // the engines in as many columns as fit, made only while in view, and after
                // the last one the add button; a scroll passes many engines a line, so the
                // items of those that leave the view are given to those that come into it
                Item {
                    id: engineArea
                    readonly property real rowHeight: 26
                    readonly property real gap: 8
                    readonly property real cellWidth: (width - (engineList.columns - 1) * gap) / engineList.columns
                    // the cells on the last line; none: the add button begins a line of its own
                    readonly property int tail: engineList.count % engineList.columns
                    width: parent.width
                    height: engineList.height + (tail > 0 ? 0 : (engineList.count > 0 ? engineList.spacing : 0) + rowHeight)
                    PageList {
                        id: engineList
                        objectName: "searchEngineList"
                        width: parent.width
                        columns: Math.max(1, Math.floor((width + engineArea.gap) / (160 + engineArea.gap)))
                        columnSpacing: engineArea.gap
                        spacing: 4
                        reuseItems: true
                        model: tools.engines
                        delegate: Item {
                            id: engineRow
                            required property var modelData
                            objectName: "engineRow_" + modelData.id
                            height: engineArea.rowHeight
                            Row {
                                anchors.verticalCenter: parent.verticalCenter
                                width: parent.width
                                spacing: 2
                                ToggleSwitch {
                                    id: engineSwitch
                                    objectName: "engineSwitch_" + engineRow.modelData.id
                                    anchors.verticalCenter: parent.verticalCenter
                                    checked: engineRow.modelData.isEnabled
                                    scale: 0.8
                                    onToggled: tools.setEngineEnabled(engineRow.modelData.position, checked)
                                }
                                // a long name is cut, whole in its tooltip
                                Text {
                                    id: engineName
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: Math.min(implicitWidth, parent.width - engineSwitch.width - engineInfo.width - 2 * parent.spacing)
                                    text: engineRow.modelData.name
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    font.pixelSize: 12
                                    color: content.palette.text
                                    HoverHandler { id: engineNameHover }
                                    ToolTip.visible: engineNameHover.hovered && engineName.truncated
                                    ToolTip.text: engineRow.modelData.name
                                }
                                CardIconButton {
                                    id: engineInfo
                                    objectName: "engineInfoButton_" + engineRow.modelData.id
                                    anchors.verticalCenter: parent.verticalCenter
                                    symbol: "info.circle"
                                    tint: content.secondary
                                    help: "搜索引擎详情"
                                    onClicked: tools.showEngineDetail(engineRow.modelData.position)
                                }
                            }
                        }
                    }
                    CardIconButton {
                        objectName: "addSearchEngineButton"
                        x: engineArea.tail * (engineArea.cellWidth + engineArea.gap)
                        y: engineArea.height - engineArea.rowHeight + (engineArea.rowHeight - height) / 2
                        width: 26
                        height: 26
                        symbol: "plus.circle"
                        tint: content.accent
                        help: "添加搜索引擎"
                        onClicked: tools.addEngine.open()
                    }
                }
                Item { width: 1; height: 12 }
                Caption { text: "每个搜索引擎的结果数量" }
                Rows { section: "web-search" }
                Item { width: 1; height: 8 }
                Caption { text: "排除域名" }
                Text { text: "每行一个域名，支持部分匹配"; font.pixelSize: 11; color: content.secondary }
                Rows { width: parent.width; section: "web-search:excluded" }
            }
        }
        Component { id: webContent; Rows { section: "web-content" } }
        Component { id: webScreenshot; Rows { section: "web-screenshot" } }

        // skills: the hint and the confirmation switch
        Component {
            id: skills
            Column {
                spacing: 8
                Caption {
                    width: parent.width
                    topPadding: 4
                    text: "可以使用此工具加载已安装的技能，安装技能请点击“技能 Skills”设置。"
                    font.pixelSize: 13
                }
                Rows { section: "skills"; labelWidth: 170 }
            }
        }

        // system notification: the permission's state
        Component {
            id: notification
            Column {
                spacing: 8
                Status {
                    objectName: "notificationAuthorised"
                    visible: tools.notificationAuthorized
                    good: true
                    text: "已授权"
                }
                Row {
                    objectName: "notificationErrorRow"
                    visible: tools.notificationError.length > 0
                    spacing: 6
                    SettingsSymbol { name: "exclamationmark.triangle.fill"; color: "#FF3B30"; size: 13 }
                    Text { text: tools.notificationError; textFormat: Text.PlainText; font.pixelSize: 12; color: "#FF3B30" }
                }
            }
        }

        // memory update: the replacement similarity, and whether an embedding model is there
        Component {
            id: memoryUpdate
            Column {
                spacing: 8
                Column {
                    visible: tools.hasEmbeddingModel
                    spacing: 8
                    topPadding: 4
                    Text { text: "替换相似度"; font.pixelSize: 13; font.weight: Font.Medium; color: content.secondary }
                    Rows { section: "memory-update" }
                    Text {
                        text: "当添加新记忆时，自动删除相似度高于此值的现有记忆（默认 0.9）"
                        font.pixelSize: 11
                        color: content.secondary
                    }
                }
                Status {
                    good: tools.hasEmbeddingModel
                    text: good ? "已配置嵌入模型" : "仅当配置嵌入模型后才能使用此工具"
                }
            }
        }

        // sub-agent delegation: how many custom agents can be sub-agents
        Component {
            id: subAgent
            Status {
                objectName: "subAgentStatus"
                readonly property int count: { tools.revision; return tools.subAgentCount() }
                good: count > 0
                text: good ? "当前有 " + count + " 个可作为子代理的智能体"
                           : "暂无可用的子代理，请在“智能体”设置中添加可作为子代理的智能体"
            }
        }
    }

    Repeater {
        model: tools.layout
        delegate: Loader {
            id: entry
            required property var modelData
            width: content.width
            sourceComponent: modelData.kind === "tool" ? toolEntry : dividerEntry
            Component { id: toolEntry; ToolSection { toolId: entry.modelData.id } }
            Component {
                id: dividerEntry
                Item {
                    height: 17
                    Rectangle { y: 8; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                }
            }
        }
    }

    ToolDetailSheet { viewModel: tools; secondary: content.secondary }
    SearchEngineDetailSheet { viewModel: tools; secondary: content.secondary }
    AddSearchEngineSheet { form: tools.addEngine; secondary: content.secondary }
}
