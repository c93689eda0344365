import QtQuick
import Tegu.Markdown

// The view of one render block, chosen by its kind.
Item {
    id: view

    property var blockData
    property var renderer
    property string sessionId
    property string messageId
    property Component imageDelegate: null
    // the appearance's colours, one set for all the blocks of a view
    property MarkdownColors colors
    readonly property string kind: blockData ? blockData.kind : ""
    // a code block that goes on from the piece above or into the one below (see MarkdownView)
    property bool codeAbove: false
    property bool codeBelow: false
    property bool codeExpanded: false
    property real codeGap: 0
    property real codeGapBelow: 0
    property int codeLines: 0
    // the column widths of a table in parts, the same in each (empty: measured here)
    property var tableWidths: []
    // such a table goes on from the piece above, or into the one below
    property bool tableAbove: false
    property bool tableBelow: false
    // and how far it is scrolled sideways, the same in every part
    property real tableScroll: 0
    // how far a code block in parts is scrolled sideways, the same in every part
    property real codeScroll: 0

    signal codeBlockToggled()
    signal codeBlockCodeRequested(var model, int use)
    // a table in parts scrolled sideways by the user
    signal tableScrolled(real x)
    // a code block in parts scrolled sideways by the user
    signal codeScrolled(real x)

    // a line break is a small space with nothing in it: made at every empty line of an answer
    implicitHeight: kind === "lineBreak" ? 2 : loader.item ? loader.item.implicitHeight : 0

    // Every link of every block opens here, through the renderer's scheme check.
    function openLink(link) {
        view.renderer.openLink(link)
    }

    // Sized by its item (each sets its own width): a loader of a set width reads its item's
    // implicit width, and a text asked for one lays itself out twice, once unwrapped.
    Loader {
        id: loader
        sourceComponent: {
            switch (view.kind) {
            case "text": return textComponent
            case "code": return codeComponent
            case "image": return imageComponent
            case "header": return headerComponent
            case "table": return tableComponent
            case "blockQuote": return quoteComponent
            case "horizontalRule": return ruleComponent
            }
            return null
        }
    }

    Component {
        id: textComponent
        TextEdit {
            id: markdownText
            objectName: "markdownText"
            TextEditDocument.keepsGlyphs: true
            width: view.width
            // the document is written with its formats, not set as text: no text format here,
            // as a rich text edit sets its (empty) text as markup when it is completed
            TextEditDocument.styledText: view.blockData.styled
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.pixelSize: 14
            color: view.colors.text
            onLinkActivated: (link) => view.openLink(link)
            HoverHandler {
                cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
            }
            // its links, for the keyboard (read here: the attached object is this text's)
            readonly property var links: TextEditDocument.links
            LinkStops {
                text: markdownText
                model: markdownText.links
                onActivated: (link) => view.openLink(link)
            }
        }
    }

    Component {
        id: codeComponent
        CodeBlockView {
            width: view.width
            language: view.blockData.language
            code: view.blockData.code
            // set only on the block the view's draw budget cut
            wholeCode: view.blockData.wholeCode ?? ""
            linkColor: view.blockData.linkColor
            colors: view.colors
            sessionId: view.sessionId
            messageId: view.messageId
            partAbove: view.codeAbove
            partBelow: view.codeBelow
            partsExpanded: view.codeExpanded
            gapAbove: view.codeGap
            gapBelow: view.codeGapBelow
            partsLineCount: view.codeAbove || view.codeBelow ? view.codeLines : 0
            sharedScroll: view.codeScroll
            onScrolled: (x) => view.codeScrolled(x)
            onPartsToggled: view.codeBlockToggled()
            onPartsCodeRequested: (model, use) => view.codeBlockCodeRequested(model, use)
        }
    }

    Component {
        id: imageComponent
        Item {
            width: view.width
            implicitHeight: imageLoader.item ? imageLoader.item.implicitHeight || imageLoader.item.height : 0
            Loader {
                id: imageLoader
                sourceComponent: view.imageDelegate !== null ? view.imageDelegate : imageFrame
                onLoaded: {
                    if (view.imageDelegate === null)
                        return
                    item.imageSource = view.blockData.url
                    item.sessionId = view.sessionId
                    item.thumbnailSize = 200
                }
            }
        }
    }

    // Until the message views supply their thumbnail, the image's place shows its address.
    Component {
        id: imageFrame
        Rectangle {
            width: 200
            height: 200
            implicitHeight: 200
            radius: 6
            color: "transparent"
            border.color: Qt.rgba(0.5, 0.5, 0.5, 0.4)
            Text {
                anchors.fill: parent
                anchors.margins: 8
                text: view.blockData.url
                wrapMode: Text.WrapAnywhere
                elide: Text.ElideRight
                font.pixelSize: 11
                color: view.colors.secondary
                verticalAlignment: Text.AlignVCenter
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    Component {
        id: headerComponent
        Item {
            width: view.width
            implicitHeight: headerText.implicitHeight + 8
            TextEdit {
                id: headerText
                TextEditDocument.keepsGlyphs: true
                y: 4
                width: parent.width
                text: view.blockData.text
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: view.blockData.pixelSize
                font.weight: view.blockData.fontWeight
                color: view.colors.text
            }
        }
    }

    Component {
        id: tableComponent
        MarkdownTableView {
            width: view.width
            columns: view.blockData.columns
            minWidth: view.blockData.minWidth
            columnWidths: view.tableWidths
            partAbove: view.tableAbove
            partBelow: view.tableBelow
            lead: view.tableBelow && !view.tableAbove ? Math.ceil(view.y) - view.y : 0
            sharedScroll: view.tableScroll
            onScrolled: (x) => view.tableScrolled(x)
            colors: view.colors
        }
    }

    Component {
        id: quoteComponent
        BlockQuoteView {
            width: view.width
            html: view.blockData.html
            colors: view.colors
            onLinkActivated: (link) => view.openLink(link)
        }
    }

    Component {
        id: ruleComponent
        Item {
            width: view.width
            implicitHeight: 10
            Rectangle {
                y: 4
                width: parent.width
                height: 2
                color: Qt.rgba(view.colors.blue.r, view.colors.blue.g, view.colors.blue.b, 0.1)
            }
        }
    }
}
