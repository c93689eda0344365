import QtQuick
import QtQuick.Window

// One of the shell's symbols, tinted; size is the glyph's edge in points.
Image {
    id: icon
    property string name
    property color color: "black"
    property real size: 14

    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size * Screen.devicePixelRatio), Math.ceil(size * Screen.devicePixelRatio))
    source: name.length > 0 ? "image://symbols/" + name + "/" + String(color).substring(1) : ""
    fillMode: Image.PreserveAspectFit
    smooth: true
}
