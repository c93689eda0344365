import QtQuick
import QtQuick.Window

// A system symbol, tinted; size is the glyph's edge in points.
Image {
    property string name
    property color color: "gray"
    property real size: 12

    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size * Screen.devicePixelRatio), Math.ceil(size * Screen.devicePixelRatio))
    source: name.length > 0 ? "image://symbols/" + name + "/" + String(color).substring(1) : ""
    fillMode: Image.PreserveAspectFit
}
