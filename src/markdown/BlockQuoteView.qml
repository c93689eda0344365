import QtQuick

// A quotation: a grey bar beside the quote's styled text.
Rectangle {
    id: quote
    property string html

    implicitHeight: Math.max(18, quoteText.implicitHeight) + 24
    radius: 4
    color: Qt.rgba(0.5, 0.5, 0.5, 0.05)

    SystemPalette { id: pal }

    Rectangle {
        id: bar
        x: 12
        y: 12
        width: 3
        height: Math.max(18, quoteText.implicitHeight)
        color: Qt.rgba(0.5, 0.5, 0.5, 0.5)
    }
    Text {
        id: quoteText
        x: bar.x + bar.width + 12
        y: 12
        width: quote.width - x - 12
        text: quote.html
        textFormat: Text.RichText
        wrapMode: Text.Wrap
        font.pixelSize: 14
        color: pal.windowText
    }
}
