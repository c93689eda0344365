import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Tegu.Views.Settings
import Tegu.Views.Common

// The skills section: the skill directories as cards, the add-directory sheet and the
// download sheet of a card.
Column {
    id: content
    required property color secondary
    required property color accent
    readonly property alias viewModel: skills

    objectName: "skillsSettingsPage"
    spacing: 20

    SkillsSettingsModel { id: skills }

    Column {
        width: parent.width
        spacing: 8
        Item {
            width: parent.width
            height: addButton.implicitHeight
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Skills 目录"
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: content.palette.text
            }
            PlainHeaderButton {
                id: addButton
                objectName: "addSkillDirectoryButton"
                anchors.right: parent.right
                symbol: "plus"
                text: "添加目录"
                plate: Qt.rgba(0.5, 0.5, 0.5, 0.1)
                foreground: content.secondary
                onClicked: addSheet.openEmpty()
            }
        }
        Text {
            width: parent.width
            text: "添加包含 SKILL.md 文件的目录，可以在聊天中使用 Skills 工具加载技能说明"
            font.pixelSize: 13
            color: content.secondary
            wrapMode: Text.Wrap
        }
    }
    Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

    // a download whose sheet was closed while it ran and that did not land
    Text {
        objectName: "skillsClosedDownloadError"
        visible: text.length > 0
        width: parent.width
        text: skills.closedDownloadError
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        font.pixelSize: 12
        color: "#ff3b30"
    }

    Column {
        objectName: "skillsEmptyState"
        visible: skills.directories.count === 0
        width: parent.width
        topPadding: 60
        spacing: 12
        SettingsSymbol {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "folder.badge.questionmark"
            color: "gray"
            size: 48
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "暂无 Skills 目录"
            font.pixelSize: 16
            font.weight: Font.Medium
            color: content.secondary
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "添加目录后，系统会自动扫描其中的 SKILL.md 文件"
            font.pixelSize: 13
            color: content.secondary
            horizontalAlignment: Text.AlignHCenter
        }
    }

    // a card per directory, made only while in view
    PageList {
        objectName: "skillDirectoryList"
        visible: count > 0
        width: content.width
        spacing: content.spacing
        model: skills.directories
        delegate: Rectangle {
            id: card
            required property var modelData
            objectName: "skillDirectoryCard_" + modelData.id
            height: cardBody.implicitHeight + 40
            radius: 12
            color: content.palette.base
            border.width: 1
            border.color: Qt.rgba(0.5, 0.5, 0.5, 0.2)
            Column {
                id: cardBody
                x: 20
                y: 20
                width: parent.width - 40
                spacing: 16
                Item {
                    width: parent.width
                    height: Math.max(where.implicitHeight, buttons.implicitHeight)
                    Column {
                        id: where
                        width: parent.width - buttons.width - 16
                        spacing: 8
                        Row {
                            spacing: 8
                            width: parent.width
                            SettingsSymbol { anchors.verticalCenter: parent.verticalCenter; name: "folder.fill"; color: content.accent; size: 16 }
                            Text {
                                objectName: "skillDirectoryLabel"
                                width: parent.width - 24
                                text: card.modelData.label
                                font.pixelSize: 14
                                font.weight: Font.Medium
                                elide: Text.ElideMiddle
                                color: content.palette.text
                            }
                        }
                        Text {
                            text: card.modelData.skillCount + " 个技能"
                            font.pixelSize: 12
                            color: content.secondary
                        }
                    }
                    Row {
                        id: buttons
                        anchors.right: parent.right
                        spacing: 8
                        CardIconButton {
                            symbol: "folder"; tint: content.accent; help: "打开文件夹"
                            onClicked: skills.revealDirectory(card.modelData.path)
                        }
                        CardIconButton {
                            objectName: "downloadSkillButton"
                            symbol: "arrow.down.to.line"; tint: content.accent; help: "下载安装技能"
                            onClicked: skills.openDownload(card.modelData.id)
                        }
                        CardIconButton {
                            objectName: "rescanSkillsButton"
                            symbol: "arrow.clockwise"; tint: content.accent; help: "重新扫描"
                            onClicked: skills.rescanDirectory(card.modelData.id)
                        }
                        CardIconButton {
                            objectName: "deleteSkillDirectoryButton"
                            symbol: "trash"; tint: "#FF3B30"; help: "删除"
                            onClicked: skills.deleteDirectory(card.modelData.id)
                        }
                    }
                }
                Rectangle { visible: card.modelData.skillCount > 0; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
                Column {
                    visible: card.modelData.skillCount > 0
                    width: parent.width
                    spacing: 8
                    Text { text: "技能列表"; font.pixelSize: 13; font.weight: Font.Medium; color: content.secondary }
                    // the skills in two columns, made only while in view
                    PageList {
                        objectName: "skillCells"
                        columns: 2
                        columnSpacing: 8
                        spacing: 8
                        width: parent.width
                        model: card.modelData.skills
                        delegate: Rectangle {
                            id: cell
                            required property var modelData
                            objectName: "skillCell_" + modelData.name
                            height: cellTexts.implicitHeight + 16
                            radius: 6
                            color: Qt.rgba(0.5, 0.5, 0.5, 0.05)
                            Column {
                                id: cellTexts
                                x: 8
                                y: 8
                                width: parent.width - 16 - skillSwitch.width
                                spacing: 4
                                Text {
                                    width: parent.width
                                    text: cell.modelData.name
                                    font.pixelSize: 13
                                    font.weight: Font.Medium
                                    elide: Text.ElideRight
                                    color: content.palette.text
                                }
                                Text {
                                    width: parent.width
                                    text: cell.modelData.description
                                    font.pixelSize: 11
                                    color: content.secondary
                                    wrapMode: Text.Wrap
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                }
                                Text {
                                    objectName: "skillRequestNote_" + cell.modelData.name
                                    width: parent.width
                                    visible: text !== ""
                                    text: cell.modelData.requestNote
                                    font.pixelSize: 11
                                    color: "orange"
                                    wrapMode: Text.Wrap
                                }
                            }
                            ToggleSwitch {
                                id: skillSwitch
                                objectName: "skillSwitch_" + cell.modelData.name
                                anchors.right: parent.right
                                anchors.top: parent.top
                                scale: 0.7
                                checked: cell.modelData.isEnabled
                                onToggled: skills.setSkillEnabled(cell.modelData.id, checked)
                            }
                        }
                    }
                }
            }
        }
    }

    // "添加 Skills 目录": a picked folder, or a path typed by hand (which drops the picked one).
    ModalSheet {
        id: addSheet
        objectName: "addSkillDirectorySheet"
        property string directoryPath
        property url selectedURL
        function openEmpty() { directoryPath = ""; selectedURL = ""; open() }
        width: 500
        padding: 24
        defaultButton: confirmButton
        contentItem: Column {
            spacing: 20
            Keys.onReturnPressed: addSheet.pressDefault()
            Keys.onEnterPressed: addSheet.pressDefault()
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "添加 Skills 目录"
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: content.palette.text
            }
            Column {
                width: parent.width
                spacing: 8
                Text { text: "选择目录"; font.pixelSize: 14; font.weight: Font.Medium; color: content.palette.text }
                Row {
                    spacing: 8
                    PlainHeaderButton {
                        symbol: "folder"
                        text: "浏览..."
                        plate: Qt.alpha(content.accent, 0.1)
                        foreground: content.accent
                        onClicked: folderPicker.open()
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: addSheet.directoryPath.length > 0
                        width: 300
                        text: addSheet.directoryPath
                        elide: Text.ElideMiddle
                        font.pixelSize: 12
                        color: content.secondary
                    }
                }
                Text { text: "或手动输入目录路径"; font.pixelSize: 13; color: content.secondary }
                InputField {
                    objectName: "skillDirectoryPathField"
                    width: parent.width
                    text: addSheet.directoryPath
                    placeholderText: "例如: /home/username/skills"
                    onTextEdited: { addSheet.directoryPath = text; addSheet.selectedURL = "" }
                }
            }
            Row {
                anchors.right: parent.right
                spacing: 12
                SecondaryButton { text: "取消"; onClicked: addSheet.close() }
                PrimaryButton {
                    id: confirmButton
                    objectName: "confirmAddSkillDirectory"
                    text: "添加"
                    highlighted: true
                    enabled: addSheet.directoryPath.length > 0
                    onClicked: {
                        skills.addDirectory(addSheet.directoryPath, addSheet.selectedURL)
                        addSheet.close()
                    }
                }
            }
        }
        FolderDialog {
            id: folderPicker
            acceptLabel: "选择目录"
            onAccepted: {
                addSheet.selectedURL = selectedFolder
                addSheet.directoryPath = decodeURIComponent(String(selectedFolder).replace(/^file:\/\//, ""))
            }
        }
    }

    // "下载安装技能" of one card.
    ModalSheet {
        id: downloadSheet
        objectName: "skillDownloadSheet"
        readonly property SkillDownloadDialog dialog: skills.download
        width: 500
        padding: 24
        visible: dialog !== null
        onClosed: if (skills.download) skills.closeDownload()
        contentItem: Column {
            spacing: 20
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "下载安装技能"
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: content.palette.text
            }
            Column {
                width: parent.width
                spacing: 8
                Text { text: "SKILL.md 链接地址"; font.pixelSize: 14; font.weight: Font.Medium; color: content.palette.text }
                InputField {
                    objectName: "skillUrlField"
                    width: parent.width
                    text: downloadSheet.dialog ? downloadSheet.dialog.skillUrl : ""
                    placeholderText: "例如: https://example.com/skills/pdf/SKILL.md"
                    onTextEdited: if (downloadSheet.dialog) downloadSheet.dialog.skillUrl = text
                }
                Text {
                    text: "请输入 SKILL.md 文件的在线链接地址"
                    font.pixelSize: 12
                    color: content.secondary
                    opacity: downloadSheet.dialog && downloadSheet.dialog.skillUrl.length > 0 ? 0 : 1
                }
                Text {
                    objectName: "skillDownloadError"
                    visible: downloadSheet.dialog !== null && downloadSheet.dialog.errorMessage.length > 0
                    width: parent.width
                    text: downloadSheet.dialog ? downloadSheet.dialog.errorMessage : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: "#FF3B30"
                    wrapMode: Text.Wrap
                }
            }
            Item {
                width: parent.width
                height: downloadButton.implicitHeight
                SecondaryButton { text: "取消"; onClicked: skills.closeDownload() }
                PrimaryButton {
                    id: downloadButton
                    objectName: "startSkillDownload"
                    anchors.right: parent.right
                    highlighted: true
                    enabled: downloadSheet.dialog !== null && downloadSheet.dialog.canDownload
                    text: downloadSheet.dialog && downloadSheet.dialog.isDownloading ? "下载中..." : "下载安装"
                    onClicked: downloadSheet.dialog.downloadSkill()
                    BusyIndicator {
                        anchors.right: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                        width: 18
                        height: 18
                        running: visible
                        visible: downloadSheet.dialog !== null && downloadSheet.dialog.isDownloading
                    }
                }
            }
        }
    }
}
