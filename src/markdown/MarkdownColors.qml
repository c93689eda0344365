import QtQuick
import Tegu.Platform

// The colours of the Markdown views, light or dark with the app's appearance. Not the
// system palette: the app may be dark on a light desktop (or light on a dark one), and a
// palette colour would then be drawn on a bubble of the other appearance.
QtObject {
    readonly property bool dark: Appearance.dark
    // the label colour the renderer writes into styled text, so headers, cells and code match it
    required property color text
    // dim enough to read also on the code block's grey language label
    readonly property color secondary: dark ? "#a8a8ad" : "#55555a"
    readonly property color controlBackground: dark ? "#2a2a2a" : "#ffffff"
    // the renderer's link blue
    required property color blue
}
