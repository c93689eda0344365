import QtQuick
import Tegu.Markdown

// A quotation: a grey bar beside the quote's styled text.
Rectangle {
    id: quote
    property string html
    property MarkdownColors colors
    // A link in the quote was clicked; the block view opens it through the renderer.
    signal linkActivated(string link)

    // the text's height, not its implicit height: asked for that, a text also lays itself
    // out unwrapped to learn its natural width
    implicitHeight: Math.max(18, quoteText.height) + 24
    radius: 4
    color: Qt.rgba(0.5, 0.5, 0.5, 0.05)

    Rectangle {
        id: bar
        x: 12
        y: 12
        width: 3
        height: Math.max(18, quoteText.height)
        color: Qt.rgba(0.5, 0.5, 0.5, 0.5)
    }
    // a text edit, read only: its links are found in its document, for the keyboard
    TextEdit {
        id: quoteText
        objectName: "quoteText"
        x: bar.x + bar.width + 12
        y: 12
        width: quote.width - x - 12
        TextEditDocument.findsLinks: true
        readonly property var links: TextEditDocument.links
        text: quote.html
        textFormat: TextEdit.RichText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        font.pixelSize: 14
        color: quote.colors.text
        onLinkActivated: (link) => quote.linkActivated(link)
        HoverHandler {
            cursorShape: quoteText.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
        }
        LinkStops {
            text: quoteText
            model: quoteText.links
            onActivated: (link) => quote.linkActivated(link)
        }
    }
}
