import QtQuick
import Tegu.Views.Message
import QtQuick.Controls

// The media under a bubble's text: attached images, cached image previews, videos, and
// generated images while they are not cached yet. The scrolling strips are made only for
// a message that has such media. Each image keeps its own size: a strip scrolls only when
// it is wider than the width it is given.
Column {
    id: media
    property MessageRowModel rowModel
    property MessageColors colors
    // The widest strip at its images' own size, for a bubble that fits its content.
    readonly property real naturalWidth: Math.max(attached.contentWidth, cached.contentWidth,
                                                  videos.visible ? videos.implicitWidth : 0, generated.contentWidth)
    spacing: 8

    component Strip: Loader {
        readonly property real contentWidth: item ? item.contentWidth : 0
        visible: active
    }

    component Tile: Item {
        id: tile
        property string source
        property string kind: "attached"
        property int side: 60
        visible: image.shows !== "nothing"
        width: visible ? side : 0
        height: side
        MessageImageModel {
            id: image
            source: tile.source
            kind: tile.kind
            sessionId: media.rowModel.currentSessionId
        }
        Component.onCompleted: Qt.callLater(image.load)
        AbstractButton {
            objectName: "imageTileButton"
            anchors.fill: parent
            enabled: image.shows === "image"
            onClicked: ImageWindows.open(image.imagePath)
            HoverHandler { enabled: parent.enabled; cursorShape: Qt.PointingHandCursor }
        }
        Rectangle {
            anchors.fill: parent
            radius: 6
            color: "transparent"
            clip: true
            Image {
                visible: image.shows === "image"
                anchors.fill: parent
                source: image.imageURL
                fillMode: Image.PreserveAspectCrop
                asynchronous: true
            }
        }
        Rectangle {
            visible: image.shows === "failure" || image.shows === "loading"
            anchors.fill: parent
            radius: 6
            color: media.colors.alpha(media.colors.gray, tile.kind === "attached" ? 0.2 : 0.1)
            Text {
                visible: tile.kind === "attached" && image.shows === "failure"
                anchors.fill: parent
                anchors.margins: 2
                text: image.failureText
                wrapMode: Text.WrapAnywhere
                elide: Text.ElideRight
                font.pixelSize: 12
                color: media.colors.primary
            }
            Column {
                visible: tile.kind === "generated" && image.shows === "failure"
                anchors.centerIn: parent
                spacing: 4
                MessageSymbol { name: "photo"; size: 20; color: media.colors.secondary; anchors.horizontalCenter: parent.horizontalCenter }
                Text { text: "图片不存在"; font.pixelSize: 10; color: media.colors.secondary }
            }
        }
    }

    Strip {
        id: attached
        active: media.rowModel.attachedImages.length > 0
        sourceComponent: ScrollView {
            objectName: "attachedImages"
            width: Math.min(media.width, attachedRow.implicitWidth)
            height: 68
            ScrollBar.horizontal.policy: ScrollBar.AsNeeded
            Row {
                id: attachedRow
                topPadding: 4
                bottomPadding: 4
                spacing: 8
                Repeater {
                    model: media.rowModel.attachedImages
                    delegate: Tile { objectName: "attachedImageTile"; required property string modelData; source: modelData }
                }
            }
        }
    }

    Strip {
        id: cached
        active: media.rowModel.cachedImagePaths.length > 0
        sourceComponent: ScrollView {
            objectName: "cachedImages"
            width: Math.min(media.width, cachedRow.implicitWidth)
            height: cachedRow.implicitHeight
            Row {
                id: cachedRow
                topPadding: 4
                bottomPadding: 4
                spacing: 8
                Repeater {
                    model: media.rowModel.cachedImagePaths
                    delegate: ImagePreviewComponent { required property string modelData; imageSource: modelData; thumbnailSize: 100; colors: media.colors }
                }
            }
        }
    }

    Column {
        id: videos
        objectName: "videos"
        visible: media.rowModel.videoPaths.length > 0
        spacing: 8
        Repeater {
            model: media.rowModel.videoPaths
            delegate: InlineVideoPlayer { required property string modelData; videoPath: modelData }
        }
    }

    Strip {
        id: generated
        active: media.rowModel.generatedImages.length > 0
        sourceComponent: ScrollView {
            objectName: "generatedImages"
            width: Math.min(media.width, generatedRow.implicitWidth)
            height: generatedRow.implicitHeight
            Row {
                id: generatedRow
                topPadding: 4
                bottomPadding: 4
                spacing: 8
                Repeater {
                    model: media.rowModel.generatedImages
                    delegate: Tile { required property string modelData; source: modelData; kind: "generated"; side: 200 }
                }
            }
        }
    }
}
