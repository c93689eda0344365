import QtQuick

// A text the user typed, shown as the multi-line fields draw it: plain, wrapped, with a tab
// stop every four characters. A Text has Qt's fixed stop of 80 pixels: a tab there is drawn
// several times wider than in the field it was typed in.
TextEdit {
    id: shown
    readOnly: true
    activeFocusOnPress: false
    selectByMouse: false
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.Wrap
    color: palette.text
    tabStopDistance: 4 * tabMetrics.averageCharacterWidth
    FontMetrics { id: tabMetrics; font: shown.font }
}
