import QtQuick

// The raw text, the cached JSON and the number of parsed elements.
Column {
    id: debug
    property string content
    property var renderer
    property MarkdownColors colors

    spacing: 8
    topPadding: 4
    bottomPadding: 4

    Text {
        text: "原始内容:"
        font.pixelSize: 12
        font.bold: true
        color: debug.colors.secondary
    }
    Rectangle {
        width: rawText.implicitWidth + 16
        height: rawText.implicitHeight + 16
        radius: 6
        color: Qt.rgba(0.5, 0.5, 0.5, 0.1)
        TextEdit {
            id: rawText
            x: 8
            y: 8
            text: debug.content
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            font.family: "monospace"
            font.pixelSize: 11
            color: debug.colors.text
        }
    }
    Text {
        visible: debug.renderer.hasCachedJSON
        topPadding: 8
        text: "缓存的 Markdown JSON:"
        font.pixelSize: 12
        font.bold: true
        color: debug.colors.secondary
    }
    Rectangle {
        visible: debug.renderer.hasCachedJSON
        width: jsonText.implicitWidth + 16
        height: jsonText.implicitHeight + 16
        radius: 6
        color: Qt.rgba(0.2, 0.78, 0.35, 0.1)
        TextEdit {
            id: jsonText
            x: 8
            y: 8
            text: debug.renderer.cachedJSONText
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            font.family: "monospace"
            font.pixelSize: 11
            color: debug.colors.text
        }
    }
    Text {
        visible: !debug.renderer.hasCachedJSON
        topPadding: 8
        text: "无缓存的 Markdown JSON"
        font.pixelSize: 11
        color: "orange"
    }
    Text {
        topPadding: 8
        text: debug.renderer.elementCountText
        font.pixelSize: 11
        color: debug.colors.secondary
    }
}
