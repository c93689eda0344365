import QtQuick
import Tegu.Views.Message
import QtQuick.Controls
import QtMultimedia

// A cached video inside the bubble, paused until played; at its end it returns to the start.
Item {
    id: player
    property string videoPath
    width: 400
    height: 225

    InlineVideoModel { id: video; videoPath: player.videoPath }
    Component.onCompleted: video.appear()
    Component.onDestruction: video.disappear()

    Rectangle {
        visible: !video.ready
        anchors.fill: parent
        radius: 8
        color: "black"
        BusyIndicator { anchors.centerIn: parent; scale: 1.5; running: parent.visible; palette.dark: "white" }
    }

    Loader {
        active: video.ready
        anchors.fill: parent
        sourceComponent: Item {
            MediaPlayer {
                id: media
                source: video.videoURL
                videoOutput: output
                audioOutput: AudioOutput { }
                onMediaStatusChanged: if (mediaStatus === MediaPlayer.EndOfMedia) { media.pause(); media.position = 0 }
            }
            Rectangle { anchors.fill: parent; radius: 8; color: "black" }
            VideoOutput { id: output; anchors.fill: parent; fillMode: VideoOutput.PreserveAspectCrop }
            Row {
                anchors.bottom: parent.bottom
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.margins: 8
                spacing: 8
                Button {
                    text: media.playbackState === MediaPlayer.PlayingState ? "❚❚" : "▶"
                    onClicked: media.playbackState === MediaPlayer.PlayingState ? media.pause() : media.play()
                }
                Slider {
                    width: parent.width - 60
                    from: 0
                    to: Math.max(1, media.duration)
                    value: media.position
                    onMoved: media.position = value
                }
            }
        }
    }
}
