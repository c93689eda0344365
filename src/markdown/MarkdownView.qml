import QtQuick
import QtQuick.Controls
import Tegu.Markdown
import Tegu.Platform

// One message text in one of three modes: Markdown blocks, raw text or the debug view.
Item {
    id: root

    // kept by the renderer alone: a text stored on this item would be copied into the
    // script heap at every streamed change and bring its collector round every few ticks
    property alias content: renderer.content
    property bool isStreaming: false
    property var cachedMarkdownJSON: undefined
    property int renderMode: MarkdownRenderer.Markdown
    property bool isCollapsed: false
    property string sessionId
    property string messageId
    // The message views' image thumbnail; made with imageSource, sessionId and thumbnailSize.
    property Component imageDelegate: null
    readonly property alias renderer: renderer
    // A piece of a longer text: its first block goes on with a code block of the piece above,
    // its last block goes on in the piece below. Such a block is drawn in full or by its
    // first lines as `codeExpanded` says, and its fold control asks for the other.
    property bool continuesCode: false
    property bool codeGoesOn: false
    property bool codeExpanded: false
    // the room above the piece, which a code block going on from above covers
    property real codeGap: 0
    // that code block's lines, all parts together
    property int codeLines: 0
    // The column widths of a table drawn in parts, the same in every part: of the table the
    // piece's first block continues, and of the one its last block goes on with (empty: none).
    property var tableWidthsAbove: []
    property var tableWidthsBelow: []
    // how far each of those tables is scrolled sideways, the same in every part
    property real tableScrollAbove: 0
    property real tableScrollBelow: 0
    // how far the code block the piece continues, and the one it goes on with, are scrolled
    // sideways, the same in every part
    property real codeScrollAbove: 0
    property real codeScrollBelow: 0

    signal markdownCached(string json)
    signal codeBlockToggled()
    // the copy or preview of a code block in parts: the whole block is handed to `model`'s
    // useWholeCode() with `use`
    signal codeBlockCodeRequested(var model, int use)
    // a part of such a table scrolled sideways by the user: the one the piece goes on with, else
    // the one it continues
    signal tableScrolled(bool goesOn, real x)
    // a part of such a code block scrolled sideways by the user
    signal codeScrolled(bool goesOn, real x)

    implicitWidth: 500
    // whole pixels, as the rows of the list are, where a piece meets the next
    implicitHeight: loader.item ? Math.ceil(loader.item.implicitHeight) : 0

    MarkdownColors {
        id: markdownColors
        text: renderer.labelColor
        blue: renderer.linkColor
    }

    MarkdownRenderer {
        id: renderer
        isStreaming: root.isStreaming
        cachedMarkdownJSON: root.cachedMarkdownJSON
        renderMode: root.renderMode
        isCollapsed: root.isCollapsed
        sessionId: root.sessionId
        messageId: root.messageId
        darkAppearance: Appearance.dark
        onMarkdownCached: (json) => root.markdownCached(json)
    }

    Component.onDestruction: renderer.disappear()

    Loader {
        id: loader
        width: root.width
        // made once the renderer has its blocks (it appears as it is completed), so that
        // the text is laid out in full before anything around it measures it
        active: renderer.shown
        sourceComponent: root.renderMode === MarkdownRenderer.Raw ? rawComponent
                       : root.renderMode === MarkdownRenderer.Debug ? debugComponent
                       : blocksComponent
    }

    Component {
        id: blocksComponent
        Item {
            width: root.width
            readonly property real fullHeight: stack.implicitHeight
            implicitHeight: root.isCollapsed ? Math.min(fullHeight, renderer.collapsedHeight) : fullHeight
            // cut only when folded: a code block going on from the piece above draws its panel
            // over the room above the piece, which a cut would leave in the bubble's colour
            clip: implicitHeight < fullHeight
            MarkdownBlockStack {
                id: stack
                width: parent.width
                spacing: 4
                Repeater {
                    id: blocks
                    model: renderer.blockModel
                    delegate: MarkdownBlockView {
                        required property var block
                        required property int index
                        width: stack.width
                        codeAbove: index === 0 && root.continuesCode
                        codeBelow: index === blocks.count - 1 && root.codeGoesOn
                        codeExpanded: root.codeExpanded
                        codeGap: root.codeGap
                        // the last block goes on to the view's bottom, the next piece's top
                        codeGapBelow: Math.max(0, root.implicitHeight - stack.implicitHeight)
                        codeLines: root.codeLines
                        tableAbove: index === 0 && root.tableWidthsAbove.length > 0
                        tableBelow: index === blocks.count - 1 && root.tableWidthsBelow.length > 0
                        tableWidths: tableAbove ? root.tableWidthsAbove : tableBelow ? root.tableWidthsBelow : []
                        tableScroll: tableAbove ? root.tableScrollAbove : tableBelow ? root.tableScrollBelow : 0
                        onTableScrolled: (x) => root.tableScrolled(!tableAbove, x)
                        codeScroll: codeAbove ? root.codeScrollAbove : codeBelow ? root.codeScrollBelow : 0
                        onCodeScrolled: (x) => root.codeScrolled(!codeAbove, x)
                        onCodeBlockToggled: root.codeBlockToggled()
                        onCodeBlockCodeRequested: (model, use) => root.codeBlockCodeRequested(model, use)
                        blockData: block
                        renderer: root.renderer
                        sessionId: root.sessionId
                        messageId: root.messageId
                        imageDelegate: root.imageDelegate
                        colors: markdownColors
                    }
                }
            }
        }
    }

    Component {
        id: rawComponent
        TextEdit {
            width: root.width
            text: renderer.content
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.pixelSize: 14
            color: markdownColors.text
        }
    }

    Component {
        id: debugComponent
        ScrollView {
            width: root.width
            implicitHeight: debugView.implicitHeight + (ScrollBar.horizontal ? ScrollBar.horizontal.height : 0)
            contentWidth: debugView.implicitWidth
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOn
            ScrollBar.vertical.policy: ScrollBar.AlwaysOff
            MarkdownDebugView {
                id: debugView
                content: root.content
                renderer: root.renderer
                colors: markdownColors
            }
        }
    }
}
