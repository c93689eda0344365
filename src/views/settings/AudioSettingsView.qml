import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// The audio page: read-aloud switch, provider, and each language's voice, speed and volume.
Column {
    id: page
    required property AudioSettingsModel audio
    property color secondary: palette.placeholderText
    readonly property bool on: audio.textToSpeechEnabled

    objectName: "audioSettingsPage"
    spacing: 14
    Component.onCompleted: audio.syncTTSSelection()

    // The voice controls are asked again after every change the page reports.
    property int revision: 0
    Connections {
        target: page.audio
        function onRefreshed() { page.revision++ }
    }

    component Label: Text {
        width: 110
        anchors.verticalCenter: parent.verticalCenter
        font.pixelSize: 13
        color: page.palette.text
    }
    component Divider: Rectangle { width: page.width; height: 1; color: Qt.rgba(0.5, 0.5, 0.5, 0.3) }
    component VoiceRow: Row {
        id: voiceRow
        required property string language
        required property string label
        spacing: 8
        Label { text: voiceRow.label }
        ChoiceBox {
            objectName: "voicePicker_" + voiceRow.language
            visible: { page.revision; return page.audio.voiceIsPicker(voiceRow.language) }
            enabled: page.on
            width: 240
            model: { page.revision; return page.audio.voiceOptions(voiceRow.language) }
            currentIndex: { page.revision; return page.audio.voiceIndex(voiceRow.language) }
            displayText: { page.revision; return page.audio.voiceShown(voiceRow.language) }
            // voice names differ at their ends ("…latin as English", "…latin as Pinyin")
            elide: Text.ElideMiddle
            onActivated: (index) => page.audio.chooseVoice(voiceRow.language, index)
        }
        Text {
            objectName: "voiceText_" + voiceRow.language
            visible: { page.revision; return !page.audio.voiceIsPicker(voiceRow.language) }
            anchors.verticalCenter: parent.verticalCenter
            text: { page.revision; return page.audio.voiceText(voiceRow.language) }
            font.pixelSize: 12
            color: page.secondary
        }
        CardIconButton {
            objectName: "testVoiceButton_" + voiceRow.language
            visible: page.on
            width: 20
            height: 20
            anchors.verticalCenter: parent.verticalCenter
            readonly property bool testing: voiceRow.language === "zh-CN" ? page.audio.isTestingCNVoice
                                                                         : page.audio.isTestingENVoice
            symbol: testing ? "speaker.wave.2.fill" : "play"
            tint: testing ? "#007AFF" : page.secondary
            help: testing ? "停止播放" : "测试音色"
            onClicked: page.audio.testVoiceButton(voiceRow.language)
        }
    }
    component SliderRow: Row {
        id: sliderRow
        required property string label
        required property string key
        required property real from
        required property real value
        property real to: 2.0
        signal moved(real value)
        spacing: 8
        Label { text: sliderRow.label }
        Slider {
            id: slider
            objectName: "slider_" + sliderRow.key
            enabled: page.on
            width: 200
            from: sliderRow.from
            to: sliderRow.to
            stepSize: 0.1
            snapMode: Slider.SnapAlways
            value: sliderRow.value
            onMoved: sliderRow.moved(value)
            // light in either appearance: the style's handle takes the window's colour, dark on dark
            handle: Rectangle {
                x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
                y: slider.topPadding + (slider.availableHeight - height) / 2
                implicitWidth: 22
                implicitHeight: 22
                radius: width / 2
                color: slider.pressed ? "#e5e5ea" : "#ffffff"
                border.width: slider.visualFocus ? 2 : 1
                border.color: slider.visualFocus ? page.palette.highlight : Qt.rgba(0.5, 0.5, 0.5, 0.6)
                opacity: slider.enabled ? 1 : 0.6
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: sliderRow.value.toFixed(1)
            font.pixelSize: 13
            color: page.secondary
        }
    }

    // the switch at the start, the add button at the end of the row, inside the page's margin
    Item {
        width: page.width
        height: Math.max(ttsRow.implicitHeight, addButton.implicitHeight)
        Row {
            id: ttsRow
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Label { text: "启用语音朗读"; anchors.verticalCenter: parent.verticalCenter; color: page.palette.text }
            ToggleSwitch {
                objectName: "ttsEnabledSwitch"
                checked: page.on
                onToggled: page.audio.textToSpeechEnabled = checked
            }
        }
        SecondaryButton {
            id: addButton
            objectName: "addCustomTTSButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "新增 TTS 服务"
            font.pixelSize: 12
            ToolTip.text: "新增自定义 TTS 服务"
            ToolTip.visible: hovered
            onClicked: page.audio.makeNewCustomTTS()
        }
    }
    Row {
        spacing: 8
        Label { text: "TTS 服务" }
        ChoiceBox {
            objectName: "ttsProviderPicker"
            enabled: page.on
            width: 240
            model: page.audio.providerOptions
            currentIndex: page.audio.providerIndex
            displayText: currentIndex < 0 ? "" : currentText
            onActivated: (index) => page.audio.chooseProvider(index)
        }
        CardIconButton {
            objectName: "editCustomTTSButton"
            visible: page.audio.customSelected
            anchors.verticalCenter: parent.verticalCenter
            symbol: "pencil"
            tint: page.secondary
            help: "编辑 TTS 服务"
            onClicked: page.audio.editCustomTTS()
        }
        CardIconButton {
            objectName: "deleteCustomTTSButton"
            visible: page.audio.customSelected
            anchors.verticalCenter: parent.verticalCenter
            symbol: "trash"
            tint: "#FF3B30"
            help: "删除 TTS 服务"
            onClicked: page.audio.deleteCustomTTS()
        }
    }
    Divider {}
    VoiceRow { language: "zh-CN"; label: "中文音色" }
    SliderRow {
        label: "中文播放速度"; key: "cnRate"; from: 0.1; value: page.audio.cnSpeechRate
        onMoved: (v) => page.audio.setRate("zh-CN", v)
    }
    SliderRow {
        label: "中文音量"; key: "cnVolume"; from: 0.0; to: 1.0; value: page.audio.cnSpeechVolume
        onMoved: (v) => page.audio.setVolume("zh-CN", v)
    }
    Divider {}
    VoiceRow { language: "en-US"; label: "英文音色" }
    SliderRow {
        label: "英文播放速度"; key: "enRate"; from: 0.1; value: page.audio.enSpeechRate
        onMoved: (v) => page.audio.setRate("en-US", v)
    }
    SliderRow {
        label: "英文音量"; key: "enVolume"; from: 0.0; to: 1.0; value: page.audio.enSpeechVolume
        onMoved: (v) => page.audio.setVolume("en-US", v)
    }
    Divider {}
    Text { text: "说明"; font.pixelSize: 15; font.weight: Font.DemiBold; color: page.palette.text }
    Text { text: "• 语音朗读功能会在 AI 回复时提供语音播放按钮"; font.pixelSize: 12; color: page.secondary }
    Text { text: "• 点击播放按钮时会自动停止之前的播放"; font.pixelSize: 12; color: page.secondary }
}
