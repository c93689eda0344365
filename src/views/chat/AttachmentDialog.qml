import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtMultimedia
import Tegu.Views.Chat
import Tegu.Views.Common

// "添加附件": image files (picked or dropped), a photo from the camera, or a folder as the
// session's working directory.
ModalSheet {
    id: root
    required property AttachmentSheet sheet
    objectName: "attachmentDialog"
    padding: 24
    visible: sheet.shown
    onRejected: sheet.cancel()

    component Card: AbstractButton {
        id: card
        property string symbol
        property string title
        property string subtitle
        property bool targeted: false
        width: 130; height: 130
        background: Rectangle {
            radius: 12
            color: card.targeted ? Qt.alpha(palette.highlight, 0.1) : Qt.rgba(0.5, 0.5, 0.5, 0.06)
            border.color: card.targeted ? palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.2)
            border.width: card.targeted ? 2 : 1
        }
        contentItem: Column {
            spacing: 12
            topPadding: 22
            SymbolImage { anchors.horizontalCenter: parent.horizontalCenter; name: card.symbol; size: 28; color: palette.highlight }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: card.title; font.pixelSize: 14; font.weight: Font.Medium; color: palette.text }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: card.subtitle; font.pixelSize: 11; color: palette.placeholderText }
        }
    }

    contentItem: Column {
        spacing: 20
        Column {
            objectName: "cardsPage"
            visible: !root.sheet.showCameraCapture
            spacing: 20
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "添加附件"; font.pixelSize: 18; font.weight: Font.DemiBold; color: palette.text }
            Row {
                spacing: 16
                Card {
                    id: fileCard
                    objectName: "fileCard"
                    visible: root.sheet.imageCardsShown
                    symbol: "doc.badge.plus"; title: "选择/拖拽文件"; subtitle: "图片、文档"
                    targeted: root.sheet.dropTargeted
                    onClicked: filePicker.open()
                    DropArea {
                        anchors.fill: parent
                        keys: ["text/uri-list"]
                        onEntered: root.sheet.dropTargeted = true
                        onExited: root.sheet.dropTargeted = false
                        onDropped: (drop) => {
                            root.sheet.dropTargeted = false
                            drop.accept()
                            root.sheet.filesDropped(drop.urls)
                        }
                    }
                }
                Card {
                    objectName: "cameraCard"
                    visible: root.sheet.imageCardsShown
                    symbol: "camera.fill"; title: "拍照"; subtitle: "使用摄像头"
                    onClicked: root.sheet.openCamera()
                }
                Card {
                    objectName: "folderCard"
                    symbol: "folder.badge.plus"; title: "选择文件夹"; subtitle: "设为会话目录"
                    onClicked: folderPicker.open()
                }
            }
            SecondaryButton { anchors.horizontalCenter: parent.horizontalCenter; objectName: "attachmentCancel"; text: "取消"; onClicked: root.reject() }
        }

        // Made only while the camera is shown: its live preview sets up the media backend.
        Loader {
            objectName: "cameraPageLoader"
            active: root.sheet.showCameraCapture
            focus: true
            sourceComponent: Component {
                Column {
                    id: cameraPage
                    objectName: "cameraPage"
                    spacing: 16
                    // Escape here is the page's 取消: back to the cards; the sheet stays
                    focus: true
                    Keys.onEscapePressed: root.sheet.cancelCamera()
                    padding: 24
                    readonly property AttachmentCameraManager camera: root.sheet.camera
                    // The camera runs while the page shows, started and stopped once each way.
                    property bool running: false
                    function run(on) {
                        if (!camera || on === running)
                            return
                        running = on
                        on ? camera.startSession() : camera.stopSession()
                    }
                    onVisibleChanged: run(visible)
                    // the page takes the keyboard from the card that opened it, so that its
                    // Escape is heard
                    Component.onCompleted: { run(visible); forceActiveFocus() }
                    Component.onDestruction: run(false)
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "拍照"; font.pixelSize: 18; font.weight: Font.DemiBold; color: palette.text }
                    Rectangle {
                        objectName: "cameraError"
                        visible: cameraPage.camera.errorMessage.length > 0
                        width: 400; height: 300; radius: 8
                        color: Qt.rgba(0, 0, 0, 0.05)
                        Column {
                            anchors.centerIn: parent
                            spacing: 12
                            SymbolImage { anchors.horizontalCenter: parent.horizontalCenter; name: "camera.fill"; size: 40; color: "gray" }
                            Text { text: cameraPage.camera.errorMessage; textFormat: Text.PlainText; font.pixelSize: 14; color: palette.placeholderText }
                        }
                    }
                    Column {
                        objectName: "cameraReview"
                        visible: cameraPage.camera.errorMessage.length === 0 && cameraPage.camera.hasCapturedImage
                        spacing: 12
                        Image { width: 400; height: 300; fillMode: Image.PreserveAspectFit; source: root.sheet.capturedImageUrl }
                        Row {
                            anchors.horizontalCenter: parent.horizontalCenter
                            spacing: 16
                            Button { text: "重拍"; icon.source: "image://symbols/arrow.counterclockwise/808080"; onClicked: root.sheet.retake() }
                            PrimaryButton { text: "使用此照片"; highlighted: true; icon.source: "image://symbols/checkmark/ffffff"; onClicked: root.sheet.usePhoto() }
                        }
                    }
                    Column {
                        objectName: "cameraLive"
                        visible: cameraPage.camera.errorMessage.length === 0 && !cameraPage.camera.hasCapturedImage
                        spacing: 12
                        VideoOutput {
                            id: preview
                            width: 400; height: 300
                            fillMode: VideoOutput.PreserveAspectCrop
                            Component.onCompleted: if (cameraPage.camera.previewSource) cameraPage.camera.previewSource.videoOutput = preview
                        }
                        AbstractButton {
                            objectName: "shutter"
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 66; height: 66
                            onClicked: cameraPage.camera.capturePhoto()
                            background: Item {
                                Rectangle { anchors.centerIn: parent; width: 66; height: 66; radius: 33; color: "transparent"; border.color: Qt.rgba(0.5, 0.5, 0.5, 0.5); border.width: 3 }
                                Rectangle { anchors.centerIn: parent; width: 60; height: 60; radius: 30; color: "white" }
                            }
                        }
                    }
                    SecondaryButton { anchors.horizontalCenter: parent.horizontalCenter; objectName: "cameraCancel"; text: "取消"; onClicked: root.sheet.cancelCamera() }
                }
            }
        }
    }

    FilePicker {
        id: filePicker
        title: "选择图片"
        folder: root.sheet.pickerFolder
        nameFilters: ["图片 (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic *.tiff)"]
        onPicked: (urls) => root.sheet.filesPicked(urls)
    }
    FolderDialog {
        id: folderPicker
        title: "选择文件夹作为当前会话目录"
        acceptLabel: "选择"
        onAccepted: root.sheet.folderChosen(selectedFolder)
    }
}
