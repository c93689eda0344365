import QtQuick
import QtQuick.Controls

// A multi-line text area where a typed tab shows where it stands: a stop every four
// characters. Qt's stop of a fixed 80 pixels takes a few tabs past the end of a form's line,
// and the tabs beyond it hang there unseen while they are saved with the text.
TextArea {
    id: control
    tabStopDistance: 4 * tabMetrics.averageCharacterWidth
    FontMetrics { id: tabMetrics; font: control.font }
}
