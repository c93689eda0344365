import QtQuick
import QtQuick.Controls
import Tegu.Views.Chat
import Tegu.Views.Common

// The session search sheet: results follow the typed text; a row switches to its session. From
// the field, Up and Down move the chosen row (drawn filled) and Return opens it; Tab reaches the
// close button and the rows, each ringed.
Popup {
    id: root
    required property ChatScreen screen
    readonly property SessionSearch search: screen.search
    objectName: "searchDialog"
    modal: true
    width: 600
    height: 400
    padding: 0
    anchors.centerIn: Overlay.overlay
    visible: screen.showSearchDialog
    onClosed: screen.showSearchDialog = false
    // the field has the keyboard from the start: the first keystrokes are searched
    focus: true
    onOpened: field.forceActiveFocus()

    contentItem: Column {
        Row {
            width: parent.width
            padding: 20
            spacing: 12
            Rectangle {
                width: parent.width - 40 - 12 - 20
                height: 28
                radius: 8
                color: palette.base
                // the field's own frame is off: the box shows that the field has the keyboard
                border.width: field.activeFocus ? 2 : 0
                border.color: palette.highlight
                Row {
                    anchors.fill: parent
                    anchors.leftMargin: 6
                    spacing: 6
                    SymbolImage { name: "magnifyingglass"; color: "gray"; size: 13; anchors.verticalCenter: parent.verticalCenter }
                    InputField {
                        id: field
                        objectName: "searchField"
                        focus: true
                        width: parent.width - 30
                        anchors.verticalCenter: parent.verticalCenter
                        background: null
                        placeholderText: "搜索聊天..."
                        text: root.search.searchText
                        onTextEdited: root.search.searchText = text
                        Keys.onUpPressed: results.step(-1)
                        Keys.onDownPressed: results.step(1)
                        Keys.onReturnPressed: results.openChosen()
                        Keys.onEnterPressed: results.openChosen()
                    }
                }
            }
            AbstractButton {
                objectName: "closeSearch"
                FocusRing { innerRadius: 10 }
                width: 20; height: 20
                anchors.verticalCenter: parent.verticalCenter
                contentItem: SymbolImage { name: "xmark.circle.fill"; color: "gray"; size: 20 }
                onClicked: root.screen.showSearchDialog = false
            }
        }
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
        Item {
            width: parent.width
            height: root.height - 69
            Column {
                objectName: "searchEmptyState"
                visible: root.search.results.length === 0
                anchors.centerIn: parent
                spacing: 8
                SymbolImage {
                    visible: !root.search.searching
                    anchors.horizontalCenter: parent.horizontalCenter; name: "magnifyingglass"; color: "gray"; size: 40
                }
                BusyIndicator {
                    objectName: "searchBusy"
                    visible: root.search.searching
                    running: visible
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 40; height: 40
                }
                Text {
                    objectName: "searchEmptyText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.search.emptyText; font.pixelSize: 14; color: palette.placeholderText
                }
            }
            ListView {
                id: results
                objectName: "searchResults"
                anchors.fill: parent
                clip: true
                model: root.search.results
                ScrollBar.vertical: ScrollBar {}
                // the chosen row: the first of new results, moved by the arrows (the list keeps it in view)
                keyNavigationEnabled: false
                onCountChanged: currentIndex = count > 0 ? 0 : -1
                function step(by) {
                    if (count > 0)
                        currentIndex = Math.max(0, Math.min(count - 1, currentIndex + by))
                }
                function openChosen() {
                    if (currentIndex >= 0 && currentIndex < count)
                        root.search.choose(root.search.results[currentIndex].sessionId)
                }
                delegate: AbstractButton {
                    id: result
                    required property var modelData
                    required property int index
                    objectName: "searchResult_" + index
                    width: ListView.view.width
                    leftPadding: 16; rightPadding: 16; topPadding: 12; bottomPadding: 12
                    readonly property bool chosen: ListView.isCurrentItem
                    background: Rectangle {
                        color: result.chosen ? Qt.alpha(palette.highlight, 0.25) : "transparent"
                        FocusRing { marks: result; gap: -2; innerRadius: 4 }
                    }
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    onClicked: root.search.choose(modelData.sessionId)
                    contentItem: Column {
                        spacing: 8
                        Item {
                            width: parent.width
                            height: titleText.implicitHeight
                            Text {
                                id: titleText
                                width: parent.width - time.width - 8
                                text: modelData.title; textFormat: Text.PlainText
                                font.pixelSize: 14; font.weight: Font.Medium
                                elide: Text.ElideRight; color: palette.text
                            }
                            Text { id: time; anchors.right: parent.right; text: modelData.timeText; font.pixelSize: 11; color: palette.placeholderText }
                        }
                        Text {
                            visible: modelData.snippet !== undefined
                            width: parent.width
                            text: modelData.snippet !== undefined ? modelData.snippet : ""
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: palette.placeholderText
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }
    }
}
