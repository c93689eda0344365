import QtQuick
import Tegu.Views.Message
import QtQuick.Controls

// A square thumbnail of one image; a click opens it full size in its own window.
Item {
    id: component
    property string imageSource
    property string sessionId
    property int thumbnailSize: 100
    property MessageColors colors: MessageColors { }
    readonly property alias viewModel: preview

    implicitWidth: thumbnailSize
    implicitHeight: thumbnailSize
    width: thumbnailSize
    height: thumbnailSize

    ImagePreviewModel {
        id: preview
        imageSource: component.imageSource
        sessionId: component.sessionId
        thumbnailSize: component.thumbnailSize
    }
    // Each time it comes into view, once its inputs are set.
    Component.onCompleted: Qt.callLater(preview.resolveImageSource)

    AbstractButton {
        objectName: "thumbnailButton"
        visible: preview.shows === "thumbnail"
        anchors.fill: parent
        hoverEnabled: true
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        contentItem: Item {
            Rectangle {
                id: mask
                anchors.fill: parent
                radius: 6
                clip: true
                color: "transparent"
                Image {
                    anchors.fill: parent
                    source: preview.thumbnailURL
                    fillMode: Image.PreserveAspectCrop
                    asynchronous: true
                    smooth: true
                }
            }
        }
        onClicked: ImageWindows.open(preview.originalImagePath)
    }

    Rectangle {
        visible: preview.shows === "loading" || preview.shows === "error"
        anchors.fill: parent
        radius: 6
        color: component.colors.alpha(component.colors.gray, 0.1)
        Column {
            anchors.centerIn: parent
            spacing: 4
            BusyIndicator {
                visible: preview.shows === "loading"
                running: visible
                width: 28
                height: 28
                anchors.horizontalCenter: parent.horizontalCenter
            }
            MessageSymbol {
                visible: preview.shows === "error"
                name: "photo"
                size: 20
                color: component.colors.secondary
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Text {
                objectName: "placeholderText"
                text: preview.shows === "loading" ? "加载中..." : "加载失败"
                font.pixelSize: 10
                color: preview.shows === "loading" ? component.colors.secondary : component.colors.red
                anchors.horizontalCenter: parent.horizontalCenter
            }
        }
    }
}
