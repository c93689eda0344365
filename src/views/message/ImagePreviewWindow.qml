import QtQuick
import Tegu.Views.Message
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Window

// One image at full size, above normal windows, with fit and actual size, copy and save.
Window {
    id: window
    property string imagePath
    property alias viewModel: windowModel
    property MessageColors colors: MessageColors { }

    title: "图片预览"
    width: 900
    height: 700
    minimumWidth: 400
    minimumHeight: 300
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowCloseButtonHint | Qt.WindowMaximizeButtonHint | Qt.WindowStaysOnTopHint
    color: colors.windowBackground
    onClosing: window.destroy()

    ImagePreviewWindowModel {
        id: windowModel
        imagePath: window.imagePath
        onImageChanged: if (loaded && !window.visible) { window.show(); window.raise(); window.requestActivate() }
        onLoadFailed: window.destroy()
    }
    Component.onCompleted: windowModel.load()

    component ToolButtonLabel: AbstractButton {
        id: b
        property string symbol
        property bool current: false
        property bool confirmed: false
        property string help
        hoverEnabled: true
        ToolTip.visible: hovered && help.length > 0
        ToolTip.text: help
        implicitWidth: row.implicitWidth + 24
        implicitHeight: row.implicitHeight + 12
        background: Rectangle {
            radius: 6
            color: b.current ? window.colors.alpha(window.colors.blue, 0.2) : window.colors.alpha(window.colors.gray, 0.1)
        }
        contentItem: Item {
            Row {
                id: row
                anchors.centerIn: parent
                spacing: 4
                MessageSymbol {
                    visible: b.symbol.length > 0
                    name: b.symbol
                    size: 14
                    color: b.confirmed ? window.colors.green : window.colors.primary
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text { text: b.text; font.pixelSize: 13; color: b.confirmed ? window.colors.green : window.colors.primary }
            }
        }
    }

    Column {
        anchors.fill: parent
        // the window's keys: Escape closes it, whichever of its buttons was pressed last
        focus: true
        Keys.onEscapePressed: window.close()
        Rectangle {
            width: parent.width
            height: toolbar.implicitHeight + 32
            color: window.colors.windowBackground
            Row {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                Text { text: windowModel.dimensionsText; font.pixelSize: 12; color: window.colors.secondary }
                Text { text: "•"; font.pixelSize: 12; color: window.colors.secondary }
                Text { text: windowModel.sizeText; font.pixelSize: 12; color: window.colors.secondary }
            }
            Row {
                id: toolbar
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                ToolButtonLabel { text: "自适应"; help: "自适应展示区域"; current: windowModel.fitToWindow; onClicked: windowModel.fitToWindow = true }
                ToolButtonLabel { symbol: "actual.size"; text: "原尺寸"; help: "以原始尺寸显示"; current: !windowModel.fitToWindow; onClicked: windowModel.fitToWindow = false }
                ToolButtonLabel {
                    symbol: windowModel.showCopyConfirmation ? "checkmark" : "doc.on.doc"
                    text: windowModel.showCopyConfirmation ? "已复制" : "复制"
                    confirmed: windowModel.showCopyConfirmation
                    help: "复制图片到剪贴板"
                    onClicked: windowModel.copyImage()
                }
                ToolButtonLabel {
                    symbol: windowModel.showDownloadConfirmation ? "checkmark" : "arrow.down.circle"
                    text: windowModel.showDownloadConfirmation ? "已保存" : "下载"
                    confirmed: windowModel.showDownloadConfirmation
                    help: "保存图片到本地"
                    onClicked: saveDialog.open()
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: window.colors.alpha(window.colors.gray, 0.3) }
        Rectangle {
            width: parent.width
            height: window.height - y
            color: Qt.rgba(0, 0, 0, 0.05)
            Image {
                visible: windowModel.fitToWindow
                anchors.fill: parent
                anchors.margins: 20
                source: windowModel.loaded ? windowModel.imageURL : ""
                fillMode: Image.PreserveAspectFit
                asynchronous: true
            }
            ScrollView {
                visible: !windowModel.fitToWindow
                anchors.fill: parent
                contentWidth: windowModel.imageWidth
                contentHeight: windowModel.imageHeight
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOn
                ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                Item {
                    width: windowModel.imageWidth
                    height: windowModel.imageHeight
                    Image {
                        x: 20
                        y: 20
                        source: windowModel.loaded && !windowModel.fitToWindow ? windowModel.imageURL : ""
                        asynchronous: true
                    }
                }
            }
        }
    }

    FileDialog {
        id: saveDialog
        title: "保存图片"
        fileMode: FileDialog.SaveFile
        nameFilters: ["PNG (*.png)"]
        defaultSuffix: "png"
        selectedFile: windowModel.proposedFileName
        onAccepted: windowModel.saveImageAs(selectedFile)
    }
}
