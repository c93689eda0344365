import QtQuick
import Tegu.Views.Message
import Tegu.Platform

// The named colours of the message views, light or dark with the desktop.
QtObject {
    readonly property bool dark: Appearance.dark
    readonly property color primary: dark ? "#ececec" : "#1d1d1f"
    readonly property color secondary: dark ? "#98989d" : "#6e6e73"
    readonly property color blue: dark ? "#0a84ff" : "#007aff"
    readonly property color green: dark ? "#30d158" : "#34c759"
    readonly property color red: dark ? "#ff453a" : "#ff3b30"
    readonly property color orange: dark ? "#ff9f0a" : "#ff9500"
    readonly property color gray: dark ? "#8e8e93" : "#8e8e93"
    readonly property color windowBackground: dark ? "#1e1e1e" : "#ececec"
    readonly property color controlBackground: dark ? "#2a2a2a" : "#ffffff"
    readonly property color textBackground: dark ? "#1e1e1e" : "#ffffff"

    function alpha(c, a) { return Qt.rgba(c.r, c.g, c.b, a) }
}
