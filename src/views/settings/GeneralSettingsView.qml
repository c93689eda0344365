import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// The general section: theme, layout, caches, proxy and anonymous analytics.
Column {
    id: page
    required property GeneralSettingsModel general
    required property color secondary
    required property color accent

    objectName: "generalPage"
    spacing: 24
    Component.onCompleted: general.appear()

    component Title: Text { font.pixelSize: 16; font.weight: Font.Medium; color: page.palette.text }
    component Detail: Text { font.pixelSize: 13; color: page.secondary; width: page.width; wrapMode: Text.Wrap }
    component Divider: Item {
        width: page.width
        height: 17
        Rectangle { anchors.verticalCenter: parent.verticalCenter; width: parent.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
    }
    component CacheRow: Item {
        id: cacheRow
        property string label
        property string value
        property string symbol
        property string action
        signal pressed()
        width: page.width
        height: Math.max(button.implicitHeight, valueText.implicitHeight)
        Text {
            id: labelText
            width: 100
            anchors.verticalCenter: parent.verticalCenter
            text: cacheRow.label
            font.pixelSize: 13
            color: page.secondary
        }
        Text {
            id: valueText
            anchors.left: labelText.right
            anchors.right: button.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: cacheRow.value
            font.pixelSize: 12
            color: page.secondary
            elide: Text.ElideMiddle
        }
        SecondaryButton {
            id: button
            objectName: "cacheButton_" + cacheRow.action
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            font.pixelSize: 13
            contentItem: Row {
                spacing: 4
                SettingsSymbol { name: cacheRow.symbol; color: page.palette.text; size: 12; anchors.verticalCenter: parent.verticalCenter }
                Text { text: cacheRow.action; font.pixelSize: 13; color: page.palette.text }
            }
            onClicked: cacheRow.pressed()
        }
    }

    Column {
        spacing: 8
        Title { text: "主题" }
        Detail { text: "选择应用的外观主题" }
        TabSelector {
            objectName: "themeSelector"
            labels: page.general.themeChoices
            currentIndex: page.general.themeIndex
            accent: page.accent
            onActivated: index => page.general.chooseTheme(index)
        }
    }
    Divider {}
    Column {
        spacing: 8
        Title { text: "界面模式" }
        Detail { text: "选择应用的界面布局方式" }
        TabSelector {
            objectName: "uiModeSelector"
            labels: page.general.uiModeChoices
            currentIndex: page.general.uiModeIndex
            accent: page.accent
            onActivated: index => page.general.chooseUiMode(index)
        }
    }
    Divider {}
    Column {
        spacing: 16
        width: page.width
        Title { text: "缓存管理" }
        CacheRow {
            objectName: "cacheDirectoryRow"
            label: "临时目录"
            value: page.general.cacheDirectory
            symbol: "folder"
            action: "打开"
            onPressed: page.general.openCacheDirectory()
        }
        CacheRow {
            objectName: "imageCacheRow"
            label: "图片缓存"
            value: page.general.imageCacheText
            symbol: "trash"
            action: "清理图片缓存"
            onPressed: page.general.showClearImageCacheAlert = true
        }
        CacheRow {
            objectName: "statisticsRow"
            label: "统计信息"
            value: page.general.statisticsText
            symbol: "trash"
            action: "清理统计信息"
            onPressed: page.general.showClearStatsAlert = true
        }
    }
    Divider {}
    Column {
        spacing: 16
        width: page.width
        Item {
            width: page.width
            height: proxySwitch.implicitHeight
            Title { anchors.verticalCenter: parent.verticalCenter; text: "网络代理" }
            ToggleSwitch {
                id: proxySwitch
                objectName: "proxySwitch"
                anchors.right: parent.right
                text: "启用"
                checked: page.general.proxyEnabled
                onToggled: {
                    page.general.setProxyEnabled(checked)
                    checked = Qt.binding(() => page.general.proxyEnabled)
                }
            }
        }
        Detail { text: "为 AI API 调用配置网络代理" }
        Column {
            visible: page.general.proxyEnabled
            width: page.width
            spacing: 16
            Column {
                width: parent.width
                spacing: 6
                Text { text: "代理地址"; font.pixelSize: 14; font.weight: Font.Medium; color: page.palette.text }
                InputField {
                    objectName: "proxyAddressField"
                    width: parent.width
                    text: page.general.proxyAddress
                    placeholderText: "例如: socks5://127.0.0.1:7890"
                    onTextEdited: page.general.editProxyAddress(text)
                }
                Text {
                    objectName: "proxyAddressError"
                    visible: text.length > 0
                    width: parent.width
                    text: page.general.proxyAddressError
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: "#ff3b30"
                }
            }
            Column {
                width: parent.width
                spacing: 6
                Text { text: "代理忽略规则"; font.pixelSize: 14; font.weight: Font.Medium; color: page.palette.text }
                InputField {
                    objectName: "proxyIgnoreField"
                    width: parent.width
                    text: page.general.proxyIgnoreList
                    placeholderText: "例如: localhost, 127.0.0.1, *.local"
                    onTextEdited: page.general.editProxyIgnoreList(text)
                }
            }
        }
        Divider {}
        Column {
            width: page.width
            spacing: 16
            Item {
                width: page.width
                height: analyticsSwitch.implicitHeight
                Title { anchors.verticalCenter: parent.verticalCenter; text: "匿名分析" }
                ToggleSwitch {
                    id: analyticsSwitch
                    objectName: "analyticsSwitch"
                    anchors.right: parent.right
                    text: "启用"
                    checked: page.general.analyticsEnabled
                    onToggled: {
                        page.general.setAnalyticsEnabled(checked)
                        checked = Qt.binding(() => page.general.analyticsEnabled)
                    }
                }
            }
            Detail { text: "是否允许通过匿名的方式发送错误报告和数据统计" }
        }
    }

    ConfirmClearAlert {
        objectName: "clearImageCacheAlert"
        message: "确定要清理所有图片缓存吗？此操作不可恢复。"
        shown: page.general.showClearImageCacheAlert
        onCancelled: page.general.showClearImageCacheAlert = false
        onConfirmed: page.general.clearImageCache()
    }
    ConfirmClearAlert {
        objectName: "clearStatsAlert"
        message: "确定要清理所有统计信息吗？此操作不可恢复。"
        shown: page.general.showClearStatsAlert
        onCancelled: page.general.showClearStatsAlert = false
        onConfirmed: page.general.clearStatistics()
    }
}
