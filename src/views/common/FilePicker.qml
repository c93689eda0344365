import QtQuick
import QtQuick.Controls
import Qt.labs.folderlistmodel

// Picks files from a folder inside the window, in the theme's colours. The folder is listed off
// the UI thread (the list model reads it on its own thread), so a large folder never stalls the
// window. "打开" acts on the chosen rows, or else on the highlighted one: a folder is entered, a
// file picked; a double click and Return do the same.
Popup {
    id: root
    objectName: "filePicker"
    property string title: "选择文件"
    property string acceptLabel: "打开"
    // Each entry reads "名称 (*.a *.b)"; the chosen entry limits the files listed.
    property var nameFilters: []
    property alias folder: folderModel.folder
    property bool multiple: true
    // the rows chosen with a click (Ctrl adds or removes one), as file URLs
    property var chosen: []
    property bool clicking: false
    signal picked(var urls)

    modal: true
    focus: true
    // drawn over the whole window, whatever sheet it is opened from
    parent: Overlay.overlay
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    width: Math.min(600, (parent ? parent.width : 600) - 40)
    height: Math.min(460, (parent ? parent.height : 460) - 40)
    padding: 16
    background: Rectangle {
        radius: 10
        color: root.palette.window
        border.width: 1
        border.color: Qt.rgba(0.5, 0.5, 0.5, 0.3)
    }

    function patternsOf(filter) {
        const inside = /\(([^)]*)\)/.exec(filter)
        return (inside ? inside[1] : filter).split(/\s+/).filter(p => p.length > 0)
    }
    function enterFolder(url) {
        chosen = []
        folderModel.folder = url
    }
    function choose(row, adding) {
        if (row < 0 || row >= folderModel.count)
            return
        const url = folderModel.get(row, "fileUrl")
        if (folderModel.get(row, "fileIsDir"))
            chosen = []
        else if (adding && multiple)
            chosen = isChosen(url) ? chosen.filter(u => String(u) !== String(url)) : chosen.concat([url])
        else
            chosen = [url]
        clicking = true
        list.currentIndex = row
        clicking = false
    }
    function isChosen(url) { return chosen.some(u => String(u) === String(url)) }
    function openRow(row) {
        if (row < 0 || row >= folderModel.count)
            return
        if (folderModel.get(row, "fileIsDir"))
            enterFolder(folderModel.get(row, "fileUrl"))
        else
            finish([folderModel.get(row, "fileUrl")])
    }
    function accept() {
        if (chosen.length > 0)
            finish(chosen)
        else
            openRow(list.currentIndex)
    }
    function finish(urls) {
        chosen = []
        close()
        picked(urls)
    }
    onOpened: list.forceActiveFocus()
    onClosed: chosen = []

    FolderListModel {
        id: folderModel
        showDirsFirst: true
        showDotAndDotDot: false
        showHidden: false
        caseSensitive: false
        sortCaseSensitive: false
        nameFilters: root.patternsOf(filterBox.currentText)
    }

    contentItem: Column {
        spacing: 10
        Text {
            text: root.title
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: root.palette.text
        }
        Row {
            width: parent.width
            spacing: 8
            SecondaryButton {
                id: upButton
                objectName: "filePickerUp"
                text: "上一级"
                enabled: String(folderModel.parentFolder).length > 0
                onClicked: root.enterFolder(folderModel.parentFolder)
            }
            Text {
                objectName: "filePickerPath"
                width: parent.width - upButton.width - parent.spacing
                height: upButton.height
                text: decodeURIComponent(String(folderModel.folder).replace(/^file:\/\//, ""))
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 12
                color: root.palette.placeholderText
            }
        }
        Rectangle {
            width: parent.width
            height: parent.height - y - footer.height - parent.spacing
            radius: 6
            color: root.palette.base
            border.width: 1
            border.color: list.activeFocus ? root.palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.4)
            clip: true
            ListView {
                id: list
                objectName: "filePickerList"
                anchors.fill: parent
                anchors.margins: 1
                model: folderModel
                keyNavigationEnabled: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                Keys.onReturnPressed: root.accept()
                Keys.onEnterPressed: root.accept()
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Backspace && upButton.enabled) {
                        root.enterFolder(folderModel.parentFolder)
                        event.accepted = true
                    }
                }
                // moving with the keys chooses the row it lands on
                onCurrentIndexChanged: if (!root.clicking && activeFocus && currentIndex >= 0)
                                           root.chosen = folderModel.get(currentIndex, "fileIsDir") ? [] : [folderModel.get(currentIndex, "fileUrl")]
                delegate: Rectangle {
                    id: row
                    required property int index
                    required property string fileName
                    required property url fileUrl
                    required property bool fileIsDir
                    readonly property bool isChosen: root.chosen.some(u => String(u) === String(row.fileUrl))
                    objectName: "filePickerRow_" + fileName
                    width: ListView.view.width
                    height: 28
                    color: isChosen ? root.palette.highlight
                                    : ListView.isCurrentItem ? Qt.alpha(root.palette.highlight, 0.18) : "transparent"
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 10
                        spacing: 8
                        Image {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16; height: 16
                            sourceSize: Qt.size(32, 32)
                            source: "image://symbols/" + (row.fileIsDir ? "folder" : "doc.text") + "/"
                                    + String(row.isChosen ? root.palette.highlightedText : root.palette.placeholderText).substring(1)
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            width: row.width - 44
                            text: row.fileName
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            font.pixelSize: 13
                            color: row.isChosen ? root.palette.highlightedText : root.palette.text
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: (mouse) => {
                            list.forceActiveFocus()
                            root.choose(row.index, mouse.modifiers & Qt.ControlModifier)
                        }
                        onDoubleClicked: root.openRow(row.index)
                    }
                }
                Text {
                    objectName: "filePickerEmpty"
                    anchors.centerIn: parent
                    visible: list.count === 0
                    text: folderModel.status === FolderListModel.Loading ? "正在读取…" : "没有可选的文件"
                    font.pixelSize: 13
                    color: root.palette.placeholderText
                }
            }
        }
        Row {
            id: footer
            width: parent.width
            spacing: 8
            ChoiceBox {
                id: filterBox
                objectName: "filePickerFilter"
                width: parent.width - cancelButton.width - openButton.width - 2 * parent.spacing
                model: root.nameFilters
                onActivated: root.chosen = []
            }
            SecondaryButton {
                id: cancelButton
                objectName: "filePickerCancel"
                text: "取消"
                onClicked: root.close()
            }
            PrimaryButton {
                id: openButton
                objectName: "filePickerOpen"
                text: root.acceptLabel
                enabled: root.chosen.length > 0 || list.currentIndex >= 0
                onClicked: root.accept()
            }
        }
    }
}
