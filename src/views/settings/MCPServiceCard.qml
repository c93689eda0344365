import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// One MCP service: name and state, address, endpoint, mode and tool count, error, headers left
// out of its requests, last connection, its connect or disconnect and delete buttons, and its
// tools while connected.
Rectangle {
    id: card
    required property var service
    required property color secondary
    required property color accent
    property color fill
    signal connectPressed()
    signal disconnectPressed()
    signal deletePressed()

    // A warning on a light wash of its colour; hidden while it has no text. It shows at most
    // `lines` lines: beyond them the text is cut, or, when it `scrolls`, scrolls inside the box.
    component NoticeBox: Rectangle {
        id: notice
        property string text
        property color tint
        property int lines
        property bool scrolls: false
        property string textName
        readonly property bool overflows: scrolls && noticeText.lineCount > lines
        visible: text.length > 0
        width: parent.width
        height: noticeRow.height + 16
        radius: 6
        color: Qt.rgba(notice.tint.r, notice.tint.g, notice.tint.b, 0.1)
        Row {
            id: noticeRow
            x: 8
            y: 8
            width: parent.width - 16
            height: noticeScroll.height
            spacing: 8
            SettingsSymbol { name: "exclamationmark.triangle.fill"; color: notice.tint; size: 12 }
            Flickable {
                id: noticeScroll
                objectName: notice.textName ? notice.textName + "Scroll" : ""
                width: parent.width - 20
                height: notice.overflows ? noticeText.implicitHeight * notice.lines / noticeText.lineCount
                                         : noticeText.implicitHeight
                contentHeight: noticeText.implicitHeight
                clip: notice.overflows
                interactive: notice.overflows
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: notice.overflows ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
                Text {
                    id: noticeText
                    objectName: notice.textName
                    // room for the scroll bar, kept also while it is not shown so that
                    // showing it does not wrap the text anew
                    width: noticeScroll.width - (notice.scrolls ? 12 : 0)
                    text: notice.text
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: notice.tint
                    wrapMode: Text.Wrap
                    maximumLineCount: notice.scrolls ? 1000000 : notice.lines
                    elide: Text.ElideRight
                }
            }
        }
    }

    objectName: "mcpCard_" + service.name
    implicitHeight: column.implicitHeight + 40
    radius: 12
    color: fill
    border.width: 1
    border.color: Qt.rgba(0.5, 0.5, 0.5, 0.2)

    Column {
        id: column
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 16

        Item {
            width: parent.width
            height: Math.max(info.implicitHeight, buttons.implicitHeight)
            Column {
                id: info
                width: parent.width - buttons.width - 16
                spacing: 8
                Row {
                    width: parent.width
                    spacing: 8
                    // a name is what the user typed or imported, never markup; a long one is
                    // cut before the status, whole in its tooltip
                    Text {
                        id: nameText
                        objectName: "serviceName"
                        width: Math.min(implicitWidth, parent.width - statusBadge.width - parent.spacing)
                        text: card.service.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: card.palette.text
                        anchors.verticalCenter: parent.verticalCenter
                        HoverHandler { id: nameHover }
                        ToolTip.visible: nameHover.hovered && nameText.truncated
                        ToolTip.text: card.service.name
                    }
                    Rectangle {
                        id: statusBadge
                        objectName: "statusBadge"
                        readonly property color tint: card.service.isConnected ? "#34c759" : "gray"
                        anchors.verticalCenter: parent.verticalCenter
                        width: badge.implicitWidth + 16
                        height: badge.implicitHeight + 8
                        radius: 4
                        color: Qt.alpha(tint, 0.1)
                        Row {
                            id: badge
                            anchors.centerIn: parent
                            spacing: 4
                            Rectangle { width: 8; height: 8; radius: 4; color: parent.parent.tint; anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                objectName: "statusText"
                                text: card.service.isConnected ? "已连接" : "未连接"
                                font.pixelSize: 11
                                color: parent.parent.tint
                            }
                        }
                    }
                }
                Text {
                    width: parent.width
                    text: card.service.url
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: card.secondary
                    elide: Text.ElideRight
                }
                Row {
                    objectName: "endpointRow"
                    visible: card.service.endpoint.length > 0
                    width: parent.width
                    spacing: 4
                    Text { id: endpointLabel; text: "Endpoint:"; font.pixelSize: 11; color: card.secondary }
                    Text {
                        width: parent.width - endpointLabel.width - 4
                        text: card.service.endpoint
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: "#007aff"
                        elide: Text.ElideRight
                    }
                }
                Row {
                    spacing: 12
                    Row {
                        spacing: 4
                        SettingsSymbol { name: "waveform"; color: card.secondary; size: 12; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: card.service.mode; font.pixelSize: 12; color: card.secondary }
                    }
                    Row {
                        objectName: "toolCount"
                        visible: card.service.isConnected
                        spacing: 4
                        SettingsSymbol { name: "wrench.and.screwdriver"; color: card.secondary; size: 12; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: card.service.toolCount; font.pixelSize: 12; color: card.secondary }
                    }
                }
                NoticeBox {
                    objectName: "errorBox"
                    text: card.service.error
                    tint: "#ff3b30"
                    lines: 2
                }
                // stored headers that its requests leave out, and why
                NoticeBox {
                    objectName: "headerProblemBox"
                    textName: "headerProblemText"
                    text: card.service.headerProblem
                    tint: "#ff9500"
                    lines: 8
                    scrolls: true
                }
                Text {
                    objectName: "lastConnection"
                    visible: text.length > 0
                    text: card.service.lastConnection
                    font.pixelSize: 11
                    color: card.secondary
                }
            }
            Row {
                id: buttons
                anchors.right: parent.right
                spacing: 8
                AbstractButton {
                    id: connectButton
                    objectName: card.service.isConnected ? "disconnectButton" : "connectButton"
                    FocusRing {}
                    readonly property color tint: card.service.isConnected ? "#ff9500" : card.accent
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 6
                    bottomPadding: 6
                    background: Rectangle { radius: 6; color: Qt.alpha(connectButton.tint, 0.1) }
                    contentItem: Text {
                        text: card.service.isConnected ? "断开" : "连接"
                        font.pixelSize: 13
                        color: connectButton.tint
                    }
                    onClicked: card.service.isConnected ? card.disconnectPressed() : card.connectPressed()
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                }
                CardIconButton {
                    objectName: "deleteServiceButton"
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "trash"
                    tint: "#ff3b30"
                    help: "删除"
                    onClicked: card.deletePressed()
                }
            }
        }

        Rectangle {
            visible: toolsColumn.visible
            width: parent.width
            height: 1
            color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
        }
        Column {
            id: toolsColumn
            objectName: "toolGrid"
            visible: card.service.isConnected && card.service.tools.count > 0
            width: parent.width
            spacing: 8
            Text { text: "可用工具"; font.pixelSize: 14; font.weight: Font.Medium; color: card.secondary }
            // the tools in two columns, made only while in view
            PageList {
                objectName: "toolCells"
                width: parent.width
                columns: 2
                spacing: 8
                columnSpacing: 8
                model: card.service.tools
                delegate: Rectangle {
                    required property var modelData
                    objectName: "toolCell_" + modelData.name
                    height: cell.implicitHeight + 16
                    radius: 6
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.05)
                    Row {
                        id: cell
                        x: 8
                        y: 8
                        width: parent.width - 16
                        spacing: 8
                        SettingsSymbol { name: "wrench"; color: card.secondary; size: 12; anchors.verticalCenter: parent.verticalCenter }
                        Column {
                            width: parent.width - 20
                            spacing: 2
                            Text {
                                width: parent.width
                                text: modelData.name
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                font.weight: Font.Medium
                                color: card.palette.text
                                elide: Text.ElideRight
                            }
                            Text {
                                visible: modelData.description.length > 0
                                width: parent.width
                                text: modelData.description
                                textFormat: Text.PlainText
                                font.pixelSize: 10
                                color: card.secondary
                                wrapMode: Text.Wrap
                                maximumLineCount: 1
                                elide: Text.ElideRight
                            }
                        }
                    }
                }
            }
        }
    }
}
