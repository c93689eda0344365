import QtQuick
import QtQuick.Controls
import Tegu.Markdown
import Tegu.Views.Message

// One chat message: its bubble (or notice), side controls, tool-call cards, reasoning
// preview, sub-agent cards and action bar. Every rule lives in MessageRowModel; the eight
// callbacks into the conversation leave as this item's signals. A long answer is drawn by
// several of these, one per piece of its text: the first has the message's head, the last
// its foot, and the bubble goes on across them.
Item {
    id: root

    // Inputs from the message list.
    property var message
    property var streamingContent: null
    property string conversationId
    property bool editAvailable: false
    property bool regenerateAvailable: false
    property bool replyStreaming: false
    property bool isSpeaking: false
    readonly property alias viewModel: vm
    readonly property real maxBubbleWidth: Math.min(500, width)

    // The piece of the message's text this row draws (null: the whole message).
    property var pieceText: null
    property bool firstPiece: true
    property bool lastPiece: true
    // the piece's first block goes on with a code block of the piece above, its last block
    // goes on in the piece below; drawn in full or by its first lines (the list keeps which)
    property bool continuesCode: false
    property bool codeGoesOn: false
    property bool codeExpanded: false
    // that code block's lines, all parts together
    property int codeLines: 0
    // the column widths of a table in parts: the one the piece continues, the one it goes on with
    property var tableWidthsAbove: []
    property var tableWidthsBelow: []
    // and how far each is scrolled sideways, all its parts together
    property real tableScrollAbove: 0
    property real tableScrollBelow: 0
    // as for a code block in parts: the one the piece continues, the one it goes on with
    property real codeScrollAbove: 0
    property real codeScrollBelow: 0
    // the list's folding of a message drawn in pieces
    property bool listCollapsed: false
    // the room between this row and the one above, which the bubble of a piece covers
    property real pieceGap: 0
    // an open code block's next part is drawn up into that room, its lines right after the
    // part above's: the room would read as a blank line of code; so is a table's next part, its
    // rows right under the part above's, as one table
    readonly property real partJoin: (continuesCode && codeExpanded || tableWidthsAbove.length > 0) && !firstPiece
                                     ? pieceGap : 0
    readonly property bool pieced: pieceText !== null && pieceText !== undefined
    // the message the list's keyboard is on: its action bar shown; ringed while the list
    // itself has the keyboard (a control of the message shows its own ring)
    property bool keyboardCurrent: false
    property bool keyboardRinged: false

    signal approveScreenshot(string toolCallId)
    signal rejectScreenshot(string toolCallId)
    signal approveSkill(string toolCallId)
    signal alwaysApproveSkill(string toolCallId)
    signal rejectSkill(string toolCallId)
    signal regenerate()
    signal edit(string text)
    signal backgroundExecution(string toolCallId, string messageId)
    // a message in pieces: its folding and its long code blocks are the list's
    signal toggleCodeBlock()
    // the copy or preview of a code block in parts: the list hands the whole block to `codeModel`
    signal wholeCodeRequested(var codeModel, int use)
    signal toggleCollapse()
    // one part of such a table scrolled sideways (the one the piece goes on with, else the one
    // it continues): the list scrolls all its parts
    signal tableScrolled(bool goesOn, real x)
    // and one part of such a code block
    signal codeScrolled(bool goesOn, real x)

    // Opens the message's actions from the keyboard; false: it has none.
    function openActions() {
        return actionBarLoader.visible && actionBarLoader.item !== null && actionBarLoader.item.openActions()
    }

    implicitWidth: 600
    // Whole pixels: the list then lays its rows out on whole pixels, and the parts of a bubble
    // drawn in pieces meet exactly (cut at a half pixel, two parts each left its last line out).
    implicitHeight: Math.max(0, Math.ceil(column.implicitHeight) - partJoin)

    MessageColors { id: theme }

    MessageRowModel {
        id: vm
        message: root.message
        streamingContent: root.streamingContent
        conversationId: root.conversationId
        editAvailable: root.editAvailable
        regenerateAvailable: root.regenerateAvailable
        replyStreaming: root.replyStreaming
        Component.onCompleted: isSpeaking = root.isSpeaking
        onApproveScreenshot: (id) => root.approveScreenshot(id)
        onRejectScreenshot: (id) => root.rejectScreenshot(id)
        onApproveSkill: (id) => root.approveSkill(id)
        onAlwaysApproveSkill: (id) => root.alwaysApproveSkill(id)
        onRejectSkill: (id) => root.rejectSkill(id)
        onRegenerate: root.regenerate()
        onEdit: (text) => root.edit(text)
        onBackgroundExecution: (id, messageId) => root.backgroundExecution(id, messageId)
    }
    Component.onDestruction: vm.disappear()
    Binding {
        when: root.pieced
        target: vm
        property: "isCollapsed"
        value: root.listCollapsed
    }

    HoverHandler {
        id: hover
        onHoveredChanged: vm.setHovering(hovered)
    }

    Column {
        id: column
        y: -root.partJoin
        spacing: 6
        width: Math.min(root.width, Math.max(implicitWidth, 0))
        // the user's messages at the trailing edge, every other at the leading one; bound,
        // not anchored: an anchor taken away leaves the item where it was
        x: vm.isUser ? root.width - width : 0

        // A group member's name over the notice that stands in place of its reply.
        Text {
            objectName: "noticeNameLabel"
            visible: vm.mainPiece === "notice" && vm.groupNameLabel.length > 0 && root.firstPiece
            width: root.width
            topPadding: 8
            text: vm.groupNameLabel
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            font.pixelSize: 11
            font.weight: Font.Medium
            color: theme.secondary
        }
        // A notice in place of an empty message.
        Text {
            objectName: "noticeOnly"
            visible: vm.mainPiece === "notice"
            width: root.width
            padding: 8
            text: vm.noticeText
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 11
            font.weight: Font.Medium
            color: theme.alpha(theme.secondary, 0.5)
        }

        Row {
            id: mainRow
            visible: vm.mainPiece === "bubble"
            spacing: 8
            x: vm.isUser ? parent.width - width : 0
            layoutDirection: Qt.LeftToRight

            Loader {
                id: bubbleColumn
                sourceComponent: vm.hasNotice ? noticeInBubble : bubbleStack
            }

            // the message's head and foot are made on the pieces that show them only: a long
            // answer's middle pieces are most of its rows
            Loader {
                active: root.firstPiece
                visible: active && vm.showsSideControls
                sourceComponent: sideControls
            }
        }

        // Why the read-aloud press failed, under the bubble it was pressed beside.
        Text {
            objectName: "speechFailure"
            visible: vm.speechFailureText.length > 0 && root.lastPiece
            width: root.maxBubbleWidth
            text: vm.speechFailureText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.pixelSize: 11
            color: theme.red
        }

        // Tool-call cards: a changed record redraws its own card only.
        Column {
            objectName: "toolCalls"
            visible: vm.toolCallRows.count > 0 && root.lastPiece
            spacing: 8
            width: root.maxBubbleWidth
            Repeater {
                model: vm.toolCallRows
                delegate: ToolCallView {
                    objectName: "toolCallCard_" + index
                    colors: theme
                    required property var call
                    required property var actions
                    required property int index
                    width: parent.width
                    toolCall: call
                    showResults: vm.toolResultsShown(toolCallId)
                    maxResultDescLength: 50
                    hasApprove: actions.approve
                    hasAlwaysApprove: actions.alwaysApprove
                    hasReject: actions.reject
                    onShowResultsRequested: (shown) => vm.setToolResultsShown(toolCallId, shown)
                    onApprove: vm.approveToolCall(index)
                    onAlwaysApprove: vm.alwaysApproveToolCall(index)
                    onReject: vm.rejectToolCall(index)
                    onAbort: (record) => vm.storeAbortedToolCall(record)
                    onBackgroundExecution: (record) => vm.storeBackgroundToolCall(record)
                    Connections {
                        target: vm
                        function onToolResultsChanged() { showResults = vm.toolResultsShown(toolCallId) }
                    }
                }
            }
        }

        Text {
            objectName: "reasoningPreview"
            visible: vm.showsReasoningPreview && root.lastPiece
            topPadding: 6
            width: root.maxBubbleWidth
            text: vm.reasoningPreviewText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 12
            color: theme.secondary
        }

        // Sub-agent runs.
        Column {
            objectName: "subAgentCards"
            visible: vm.executions.length > 0 && root.lastPiece
            topPadding: 6
            spacing: 4
            width: root.maxBubbleWidth
            Repeater {
                model: vm.executions
                delegate: Rectangle {
                    required property var modelData
                    required property int index
                    width: Math.min(root.maxBubbleWidth, cardRow.implicitWidth + 16)
                    height: cardRow.implicitHeight + 16
                    radius: 8
                    color: theme.alpha(theme.blue, 0.05)
                    Row {
                        id: cardRow
                        x: 8
                        y: 8
                        spacing: 8
                        Text {
                            text: modelData.outcome
                            font.pixelSize: 12
                            color: theme.secondary
                            elide: Text.ElideRight
                        }
                        PlainTextButton {
                            text: "详情"
                            textSize: 12
                            color: theme.blue
                            help: "查看任务详情"
                            onClicked: vm.showExecutionDetail(index)
                        }
                    }
                }
            }
        }

        Loader {
            id: actionBarLoader
            active: root.lastPiece
            visible: active && vm.showsActionBar
            x: vm.isUser ? parent.width - width : 0
            sourceComponent: MessageActionBar {
                id: actionBar
                objectName: "actionBar"
                rowModel: vm
                colors: theme
                // shown under the pointer, and while one of its buttons has the keyboard
                opacity: hover.hovered || actionBar.hasKeyboard || root.keyboardCurrent ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.InOutQuad } }
            }
        }
    }

    // The ring of the current message: around the message, across its pieces (open where one
    // piece goes on in the next), in the colour the focus ring of a control has.
    Item {
        objectName: "messageRing"
        readonly property real out: 6
        visible: root.keyboardRinged
        x: column.x - out
        y: root.firstPiece ? -out : -root.pieceGap
        width: column.width + 2 * out
        height: root.height - y + (root.lastPiece ? out : 0)
        clip: !root.firstPiece || !root.lastPiece
        Rectangle {
            readonly property real past: 20
            y: root.firstPiece ? 0 : -past
            width: parent.width
            height: parent.height - y + (root.lastPiece ? 0 : past)
            radius: 14
            color: "transparent"
            border.width: 2
            border.color: palette.highlight
        }
    }

    Component {
        id: sideControls
        Row {
            objectName: "sideControls"
            spacing: 4
            PlainTextButton {
                objectName: "speakerButton"
                visible: vm.showsSpeakerButton
                topPadding: 12
                width: 20
                height: 32
                symbol: vm.isSpeaking ? "speaker.wave.2.fill" : "speaker"
                symbolSize: 12
                color: vm.isSpeaking ? theme.blue : theme.secondary
                help: vm.isSpeaking ? "停止播放" : "播放语音"
                onClicked: vm.toggleSpeech()
            }
            PlainTextButton {
                objectName: "collapseButton"
                visible: vm.showsCollapseButton
                topPadding: 12
                width: 20
                height: 32
                symbol: vm.isCollapsed ? "chevron.down" : "chevron.up"
                symbolSize: 12
                color: theme.secondary
                help: vm.isCollapsed ? "展开" : "收起"
                onClicked: root.pieced ? root.toggleCollapse() : vm.toggleCollapsed()
            }
        }
    }

    Component {
        id: noticeInBubble
        Text {
            width: root.maxBubbleWidth
            padding: 8
            text: vm.noticeText
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 11
            font.weight: Font.Medium
            color: theme.alpha(theme.secondary, 0.5)
        }
    }

    Component {
        id: bubbleStack
        Column {
            spacing: 4
            Text {
                objectName: "groupNameLabel"
                visible: vm.groupNameLabel.length > 0 && root.firstPiece
                text: vm.groupNameLabel
                bottomPadding: 2
                font.pixelSize: 11
                font.weight: Font.Medium
                color: theme.secondary
            }
            Loader {
                sourceComponent: vm.showsLoadingBubble ? loadingBubble : contentBubble
            }
        }
    }

    Component {
        id: loadingBubble
        Rectangle {
            objectName: "loadingBubble"
            width: 32
            height: 32
            radius: 12
            color: vm.cardBackgroundColor
            BusyIndicator {
                anchors.centerIn: parent
                width: 48
                height: 48
                scale: 0.5
                running: true
            }
        }
    }

    Component {
        id: contentBubble
        Item {
            id: bubble
            objectName: "contentBubble"
            readonly property real innerMax: root.maxBubbleWidth - 24
            readonly property real topPad: root.firstPiece ? 12 : 0
            readonly property real bottomPad: root.lastPiece ? 12 : 0
            // the user's bubble fits its text or its images, whichever is wider; the images
            // never follow the text's width
            width: vm.isUser ? Math.min(root.maxBubbleWidth, Math.max(userText.visible ? userText.implicitWidth : 0,
                                                                      media.item ? media.item.naturalWidth : 0) + 24)
                             : root.maxBubbleWidth
            height: bubbleContent.implicitHeight + topPad + bottomPad
            // a piece's part of the bubble: rounded at the message's top and bottom only, and
            // over the room above a piece that follows another
            Item {
                readonly property real above: root.firstPiece ? 0 : root.pieceGap - root.partJoin
                y: -above
                width: parent.width
                height: parent.height + above
                clip: !root.firstPiece || !root.lastPiece
                Rectangle {
                    y: root.firstPiece ? 0 : -radius
                    width: parent.width
                    height: parent.height - y + (root.lastPiece ? 0 : radius)
                    radius: 12
                    color: vm.isUser ? theme.alpha(theme.blue, 0.1) : vm.cardBackgroundColor
                }
            }
            Column {
                id: bubbleContent
                x: 12
                y: bubble.topPad
                width: bubble.width - 24
                spacing: 8
                TextEdit {
                    id: userText
                    objectName: "userText"
                    visible: vm.showsText && vm.isUser
                    width: Math.min(bubble.innerMax, implicitWidth)
                    text: vm.isUser ? vm.displayText : ""
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: 14
                    color: theme.primary
                    onWidthChanged: if (implicitWidth > bubble.innerMax) width = bubble.innerMax
                }
                Loader {
                    active: vm.showsText && !vm.isUser
                    visible: active
                    width: parent.width
                    sourceComponent: MarkdownView {
                        objectName: "markdown"
                        width: bubbleContent.width
                        content: root.pieced ? root.pieceText : vm.displayText
                        isStreaming: vm.isStreamingText && root.lastPiece
                        // a piece's Markdown is parsed as it is made: it is a few thousand characters
                        cachedMarkdownJSON: root.pieced ? undefined : vm.parsedMarkdownJSON
                        continuesCode: root.continuesCode
                        codeGoesOn: root.codeGoesOn
                        codeExpanded: root.codeExpanded
                        codeGap: root.pieceGap - root.partJoin
                        codeLines: root.codeLines
                        tableWidthsAbove: root.tableWidthsAbove
                        tableWidthsBelow: root.tableWidthsBelow
                        tableScrollAbove: root.tableScrollAbove
                        tableScrollBelow: root.tableScrollBelow
                        onTableScrolled: (goesOn, x) => root.tableScrolled(goesOn, x)
                        codeScrollAbove: root.codeScrollAbove
                        codeScrollBelow: root.codeScrollBelow
                        onCodeScrolled: (goesOn, x) => root.codeScrolled(goesOn, x)
                        onCodeBlockToggled: root.toggleCodeBlock()
                        onCodeBlockCodeRequested: (model, use) => root.wholeCodeRequested(model, use)
                        renderMode: vm.showsRawText ? MarkdownRenderer.Raw : vm.renderMode
                        isCollapsed: vm.isCollapsed
                        sessionId: vm.currentSessionId
                        messageId: vm.messageId
                        imageDelegate: markdownImage
                        onMarkdownCached: (json) => { if (!root.pieced) vm.storeParsedMarkdown(json) }
                    }
                }
                Loader {
                    id: media
                    active: root.lastPiece
                    visible: active
                    width: parent.width
                    sourceComponent: MessageMedia {
                        rowModel: vm
                        colors: theme
                        width: media.width
                    }
                }
            }
        }
    }

    Component {
        id: markdownImage
        ImagePreviewComponent { }
    }

    MessageSheets {
        rowModel: vm
        colors: theme
    }
}
