import QtQuick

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
    Text {
        id: quoteText
        objectName: "quoteText"
        x: bar.x + bar.width + 12
        y: 12
        width: quote.width - x - 12
        text: quote.html
        textFormat: Text.RichText
        wrapMode: Text.Wrap
        font.pixelSize: 14
        color: quote.colors.text
        onLinkActivated: (link) => quote.linkActivated(link)
        HoverHandler {
            cursorShape: quoteText.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
        }
    }
}
