import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import QtWebEngine
import Tegu.Views.Message
import Tegu.Views.Common

// An HTML page or SVG drawing in a web view of its own profile, under a header with its size
// and the save, reload and close buttons.
Window {
    id: window
    property HTMLPreviewModel model
    property WebEngineProfile profile
    property MessageColors colors: MessageColors { }
    readonly property alias webView: webView

    title: window.model && window.model.isSVG ? "SVG 预览" : "HTML 预览"
    width: 900
    height: 700
    minimumWidth: 900
    minimumHeight: 700
    maximumWidth: 900
    maximumHeight: 700
    color: colors.windowBackground

    component HeaderButton: AbstractButton {
        id: b
        property string symbol
        property string help
        objectName: ""
        hoverEnabled: true
        ToolTip.visible: hovered && help.length > 0
        ToolTip.text: help
        implicitWidth: row.implicitWidth + 24
        implicitHeight: row.implicitHeight + 12
        FocusRing {}
        background: Rectangle { radius: 6; color: window.colors.alpha(window.colors.gray, 0.1) }
        contentItem: Item {
            Row {
                id: row
                anchors.centerIn: parent
                spacing: 4
                MessageSymbol {
                    name: b.symbol
                    size: 12
                    color: window.colors.secondary
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text { text: b.text; font.pixelSize: 13; color: window.colors.secondary }
            }
        }
    }

    // Escape and Ctrl+W close the window, wherever its keyboard is (the page's too)
    Shortcut {
        sequences: ["Escape", "Ctrl+W"]
        context: Qt.WindowShortcut
        onActivated: window.close()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "previewHeader"
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 24
            color: window.colors.controlBackground
            RowLayout {
                id: header
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 12
                anchors.bottomMargin: 12
                spacing: 16
                Row {
                    spacing: 6
                    MessageSymbol { name: "doc.text"; size: 12; color: window.colors.secondary; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        objectName: "sizeText"
                        text: window.model ? window.model.sizeText : ""
                        font.pixelSize: 11
                        color: window.colors.secondary
                    }
                }
                Item { Layout.fillWidth: true }
                HeaderButton {
                    objectName: "saveButton"
                    symbol: window.model ? window.model.saveButtonSymbol : ""
                    text: window.model ? window.model.saveButtonText : ""
                    help: window.model ? window.model.saveButtonHelp : ""
                    onClicked: window.model.saveToSessionDirectory()
                }
                HeaderButton {
                    objectName: "reloadButton"
                    symbol: "arrow.clockwise"
                    text: "刷新"
                    onClicked: webView.reload()
                }
                AbstractButton {
                    objectName: "closeButton"
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: "关闭"
                    implicitWidth: 16
                    implicitHeight: 16
                    FocusRing { innerRadius: 8 }
                    contentItem: MessageSymbol { name: "xmark.circle.fill"; size: 16; color: window.colors.secondary }
                    onClicked: window.close()
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: window.colors.alpha(window.colors.gray, 0.3) }

        WebEngineView {
            id: webView
            objectName: "previewWebView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 800
            Layout.minimumHeight: 600
            profile: window.profile
            url: window.model ? window.model.pageURL : ""
            settings.javascriptCanAccessClipboard: false
            settings.javascriptCanPaste: false
            settings.javascriptCanOpenWindows: false
            settings.localContentCanAccessFileUrls: false
            settings.localContentCanAccessRemoteUrls: true
            settings.pluginsEnabled: false
            settings.screenCaptureEnabled: false
            // No camera, microphone, location or other device for a previewed page.
            onFeaturePermissionRequested: function(securityOrigin, feature) {
                grantFeaturePermission(securityOrigin, feature, false)
            }
        }
    }

    Dialog {
        objectName: "saveAlert"
        anchors.centerIn: parent
        width: Math.min(600, window.width - 80)
        modal: true
        closePolicy: Popup.NoAutoClose
        visible: window.model ? window.model.alertVisible : false
        title: window.model ? window.model.alertTitle : ""
        contentItem: Text {
            text: window.model ? window.model.alertText : ""
            // Paths have no spaces to break at.
            wrapMode: Text.WrapAnywhere
            color: window.colors.primary
        }
        footer: DialogButtonBox {
            Button {
                text: "确定"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                onClicked: window.model.closeAlert(false)
            }
            Button {
                text: "打开目录"
                visible: window.model ? window.model.alertOffersFolder : false
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onClicked: window.model.closeAlert(true)
            }
        }
    }
}
