import QtQuick
import QtQuick.Controls
import Tegu.Markdown

// One fenced code block: language label, scrolling code, copy and preview buttons and,
// for six lines or more, a control that expands or collapses the code.
Item {
    id: root

    property alias language: codeModel.language
    property alias code: codeModel.code
    // the whole code when `code` is only the part drawn
    property alias wholeCode: codeModel.wholeCode
    property alias sessionId: codeModel.sessionId
    property alias messageId: codeModel.messageId
    readonly property alias codeModel: codeModel
    // The link colour of the current appearance, as the renderer gives it to the block.
    property color linkColor
    property MarkdownColors colors
    // One part of a block drawn over several rows: it goes on from the part above or into the
    // one below. The parts are drawn in full or by the first part's first lines, as the list
    // says; the first part's fold control opens them, the last one's closes them.
    property bool partAbove: false
    property bool partBelow: false
    property bool partsExpanded: false
    // the whole block's lines, for the fold control of a block in parts
    property alias partsLineCount: codeModel.partsLineCount
    // the room above the part, which its panel covers to join the part above
    property real gapAbove: 0
    // the room below the part, down to the piece's bottom, which its panel covers too
    property real gapBelow: 0
    readonly property bool inParts: partAbove || partBelow
    // how far the parts of a block in parts are scrolled sideways: the same in every part, one
    // part scrolled (`scrolled`) scrolls the others
    property real sharedScroll: 0
    signal scrolled(real x)
    signal partsToggled()
    // the copy and preview of a block in parts: the whole block, which the part does not hold,
    // is looked up by the list and handed to `model`'s useWholeCode() with `use`
    signal partsCodeRequested(var model, int use)

    implicitHeight: content.implicitHeight

    // The nearest area around the block that brings a control with the keyboard into view
    // (one with `showControlLater(item)`, the message list), asked to show `item`.
    function showInView(item) {
        for (let at = root.parent; at !== null; at = at.parent) {
            if (typeof at.showControlLater === "function") {
                at.showControlLater(item)
                return
            }
        }
    }

    CodeBlockModel {
        id: codeModel
        goesOn: root.partBelow
        expanded: root.inParts ? root.partsExpanded : false
    }

    // the panel, rounded where the block begins and ends only
    Item {
        id: panel
        objectName: "codePanel"
        y: root.partAbove ? -root.gapAbove : 0
        width: root.width
        height: content.implicitHeight + (root.partAbove ? root.gapAbove : 0) + (root.partBelow ? root.gapBelow : 0)
        clip: true
        Rectangle {
            y: root.partAbove ? -radius : 0
            width: parent.width
            height: parent.height - y + (root.partBelow ? radius : 0)
            radius: 8
            color: Qt.rgba(0.5, 0.5, 0.5, 0.1)
        }

        Column {
            id: content
            y: root.partAbove ? root.gapAbove : 0
            width: parent.width
            spacing: 6

            Rectangle {
                visible: codeModel.language !== "" && !root.partAbove
                width: languageText.implicitWidth + 16
                height: languageText.implicitHeight + 8
                radius: 4
                color: Qt.rgba(0.5, 0.5, 0.5, 0.2)
                Text {
                    id: languageText
                    anchors.centerIn: parent
                    text: codeModel.language
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: root.colors.secondary
                }
            }

            Flickable {
                id: codeFlick
                objectName: "codeArea"
                width: parent.width
                // lines wider than the block: moved sideways by a bar and the sideways wheel, as
                // a table is; as a flickable of its own it took every touchpad scroll over it,
                // and the message list could not be scrolled past the code
                readonly property bool scrolls: width > 0 && codeText.implicitWidth > width + 0.5
                height: codeText.implicitHeight + (scrolls && codeBar.item ? codeBar.item.height : 0)
                // a part of a block in parts goes as far as the others, past its own lines if
                // they are shorter, so that the block's columns stay in line across the parts
                contentWidth: root.inParts ? Math.max(codeText.implicitWidth, width + root.sharedScroll)
                                           : codeText.implicitWidth
                contentHeight: codeText.implicitHeight
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                interactive: false
                clip: true
                // the bar is made when the code first needs it: most blocks fit their width
                onScrollsChanged: if (scrolls) codeBar.active = true
                Binding on contentX {
                    when: root.inParts
                    value: Math.max(0, root.sharedScroll)
                    restoreMode: Binding.RestoreNone
                }
                onContentXChanged: {
                    if (root.inParts && Math.abs(contentX - root.sharedScroll) >= 0.5)
                        root.scrolled(contentX)
                }
                Loader {
                    id: codeBar
                    active: false
                    sourceComponent: ScrollBar {
                        objectName: "codeScrollBar"
                        policy: codeFlick.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                    }
                    // on the area itself, not on its moving content
                    onLoaded: {
                        item.parent = codeFlick
                        codeFlick.ScrollBar.horizontal = item
                    }
                }
                TextEdit {
                    id: codeText
                    objectName: "codeText"
                    TextEditDocument.keepsGlyphs: true
                    padding: 12
                    // the parts of a block in parts follow one another line after line
                    topPadding: root.partAbove ? 0 : 12
                    bottomPadding: root.partBelow ? 0 : 12
                    text: codeModel.displayedCode
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: root.colors.text
                }
            }
            // room for the fold control below the last line, so that it covers no code
            Item {
                visible: expandButton.visible
                width: 1
                height: expandButton.height - content.spacing
            }
        }
    }

    // over the code, above its lines (a part of a block in parts goes as far as its own lines or
    // as far as the others are)
    SidewaysWheel {
        area: codeFlick
        x: 0
        y: panel.y + content.y + codeFlick.y
        width: codeFlick.width
        height: codeFlick.height
    }

    // The preview and fold buttons are made only for blocks that show them: a streamed
    // answer makes a code block view at every new block, and most never need them.
    component PreviewButton: PlainButton {
        objectName: "previewButton"
        leftPadding: 8
        rightPadding: 8
        topPadding: 4
        bottomPadding: 4
        ToolTip.visible: hovered
        Image {
            width: 12
            height: 12
            sourceSize: Qt.size(24, 24)
            source: "image://symbols/eye/" + String(root.colors.text).substring(1)
        }
    }

    Row {
        // the block's buttons are on its first part
        visible: !root.partAbove
        anchors.top: parent.top
        anchors.right: parent.right

        Loader {
            active: codeModel.isHTML && codeModel.previewAvailable
            sourceComponent: PreviewButton {
                ToolTip.text: "预览 HTML"
                onClicked: root.inParts ? root.partsCodeRequested(codeModel, CodeBlockModel.PreviewWholeHTML)
                                        : codeModel.showHTMLPreview()
            }
        }
        Loader {
            active: codeModel.isSVG && codeModel.previewAvailable
            sourceComponent: PreviewButton {
                ToolTip.text: "预览 SVG"
                onClicked: root.inParts ? root.partsCodeRequested(codeModel, CodeBlockModel.PreviewWholeSVG)
                                        : codeModel.showSVGPreview()
            }
        }
        PlainButton {
            id: copyButton
            objectName: "copyButton"
            leftPadding: 8
            rightPadding: 8
            topPadding: 4
            bottomPadding: 4
            onClicked: root.inParts ? root.partsCodeRequested(codeModel, CodeBlockModel.CopyWhole) : codeModel.copyCode()
            Image {
                width: 12
                height: 12
                sourceSize: Qt.size(24, 24)
                source: "image://symbols/" + codeModel.copySymbol + "/" + String(root.colors.text).substring(1)
            }
        }
    }

    Loader {
        id: expandButton
        // a block in parts: on its first part while folded, on its last while open
        active: root.inParts ? (root.partsExpanded ? !root.partBelow : !root.partAbove) : codeModel.showsExpandButton
        visible: active
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        sourceComponent: PlainButton {
            id: foldButton
            objectName: "expandButton"
            padding: 8
            onClicked: {
                const keys = activeFocus
                if (root.inParts)
                    root.partsToggled()
                else
                    codeModel.toggleExpanded()
                // Pressed from the keyboard, the control keeps it, so that the next press folds
                // again what this one opened; it moves with the block's end, and the area around
                // that shows the keyboard's controls brings it into view once the block is laid
                // out again. (A block in parts: the list gives the keyboard to the part that
                // holds the control now, as it makes the block's rows again.)
                if (keys && !root.inParts)
                    root.showInView(foldButton)
            }
            Row {
                spacing: 4
                padding: 6
                Text {
                    objectName: "expandText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: codeModel.expandText
                    font.pixelSize: 10
                    color: root.linkColor
                }
                Image {
                    objectName: "expandSymbol"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 9
                    height: 9
                    sourceSize: Qt.size(18, 18)
                    source: "image://symbols/" + codeModel.expandSymbol + "/" + String(root.linkColor).substring(1)
                }
            }
        }
    }
}
