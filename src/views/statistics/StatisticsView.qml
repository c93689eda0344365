import QtQuick
import QtQuick.Controls
import Tegu.Views.Statistics
import Tegu.Views.Common

// The statistics tab: the two sections in a side column and the selected one's page. Made
// afresh each time the tab is shown, so it opens on 聊天统计 at 周.
Item {
    id: root
    objectName: "statisticsView"
    readonly property color accent: palette.highlight
    property alias viewModel: viewModel

    StatisticsViewModel { id: viewModel }

    Rectangle {
        id: sideColumn
        objectName: "statisticsSideColumn"
        width: 160
        height: parent.height
        color: viewModel.sideColumnBackground
        Column {
            y: 36
            width: parent.width
            ListView {
                id: sectionList
                objectName: "sectionList"
                width: parent.width
                height: Math.min(contentHeight + topMargin + bottomMargin, sideColumn.height - 36 - bottomSpace.height)
                // room inside the clip for a row's ring, the rows where they stood
                topMargin: 4
                bottomMargin: 4
                leftMargin: 8
                rightMargin: 8
                spacing: 4
                clip: true
                model: viewModel.sections
                delegate: AbstractButton {
                    required property int index
                    required property string modelData
                    objectName: "section_" + index
                    FocusRing {}
                    width: ListView.view.width - 16
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 8
                    bottomPadding: 8
                    hoverEnabled: true
                    background: Rectangle {
                        radius: 6
                        color: index === viewModel.selectedSection ? Qt.alpha(root.accent, 0.1) : "transparent"
                    }
                    contentItem: Text {
                        text: modelData
                        font.pixelSize: 13
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: root.palette.text
                    }
                    onClicked: viewModel.selectSection(index)
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                }
            }
            Item {
                id: bottomSpace
                objectName: "compactSpace"
                width: 1
                height: viewModel.compact ? 50 : 0
            }
        }
    }

    Item {
        anchors.left: sideColumn.right
        anchors.right: parent.right
        height: parent.height

        Item {
            id: header
            width: parent.width
            height: 40 + title.implicitHeight
            Text {
                id: title
                objectName: "sectionTitle"
                x: 30
                anchors.verticalCenter: parent.verticalCenter
                text: viewModel.sectionTitle
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: root.palette.text
            }
        }
        Rectangle { id: divider; anchors.top: header.bottom; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }

        ScrollView {
            id: scroller
            objectName: "pageScroller"
            anchors.top: divider.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            contentWidth: availableWidth
            Loader {
                objectName: "pageLoader"
                x: 30
                y: 20
                width: scroller.availableWidth - 60
                // A page of the other section is a new page: its period starts over.
                sourceComponent: viewModel.selectedSection === 0 ? chatPage : actionsPage
            }
            Component {
                id: chatPage
                StatisticsPage { objectName: "chatStatisticsPage"; kind: StatisticsPageModel.Chat }
            }
            Component {
                id: actionsPage
                StatisticsPage { objectName: "actionStatisticsPage"; kind: StatisticsPageModel.Actions }
            }
        }
    }
}
