import QtQuick
import QtQuick.Controls
import Tegu.Views.Settings
import Tegu.Views.Common

// The rows of a settings page (of one section, when given), each its label and its
// control as the page declares it. Every change goes to the page, which writes and saves.
Column {
    id: rows
    required property SettingsPage page
    property string section
    property color secondary: palette.placeholderText
    property int labelWidth: 140
    // Keys of choice rows drawn as a segmented selector instead of a menu.
    property var segmented: []
    // Keys of fields drawn as a multi-line editor (Return alone inserts nothing), and the
    // unit written after a field, by key.
    property var multiline: []
    property var units: ({})
    property var fieldWidths: ({})

    spacing: 12

    Repeater {
        model: rows.section === "" ? rows.page : rows.page.sectionRows(rows.section)
        delegate: Row {
            id: row
            required property int pageRow
            required property string key
            required property string label
            required property string control
            required property var value
            required property string text
            required property real minimum
            required property real maximum
            required property real step
            required property var choices
            required property int choiceIndex
            required property string placeholder
            required property bool hasField
            required property bool shown
            required property bool active

            objectName: "settingRow_" + key
            visible: shown
            enabled: active
            spacing: 8

            Text {
                anchors.verticalCenter: parent.verticalCenter
                visible: row.label.length > 0
                width: rows.labelWidth
                text: row.label
                font.pixelSize: 13
                color: rows.palette.text
                elide: Text.ElideRight
            }
            Loader {
                anchors.verticalCenter: parent.verticalCenter
                active: row.control === "toggle"
                visible: active
                sourceComponent: ToggleSwitch {
                    objectName: "settingSwitch_" + row.key
                    checked: row.value === true
                    onToggled: rows.page.setValue(row.pageRow, checked)
                }
            }
            Loader {
                anchors.verticalCenter: parent.verticalCenter
                active: row.control === "choice" && rows.segmented.indexOf(row.key) >= 0
                visible: active
                sourceComponent: TabSelector {
                    objectName: "settingTabs_" + row.key
                    labels: row.choices
                    currentIndex: row.choiceIndex
                    onActivated: index => rows.page.choose(row.pageRow, index)
                }
            }
            Loader {
                anchors.verticalCenter: parent.verticalCenter
                active: row.control === "choice" && rows.segmented.indexOf(row.key) < 0
                visible: active
                sourceComponent: ChoiceBox {
                    objectName: "settingChoice_" + row.key
                    width: 200
                    model: row.choices
                    currentIndex: row.choiceIndex
                    onActivated: index => rows.page.choose(row.pageRow, index)
                }
            }
            Loader {
                anchors.verticalCenter: parent.verticalCenter
                active: row.control === "slider"
                visible: active
                sourceComponent: Row {
                    spacing: 8
                    Slider {
                        objectName: "settingSlider_" + row.key
                        width: 200
                        from: row.minimum
                        to: row.maximum
                        stepSize: row.step
                        snapMode: Slider.SnapAlways
                        value: Number(row.value)
                        onMoved: rows.page.setValue(row.pageRow, value)
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 50
                        text: row.text
                        font.pixelSize: 13
                        font.family: "monospace"
                        color: rows.secondary
                    }
                }
            }
            Loader {
                anchors.verticalCenter: parent.verticalCenter
                active: row.control === "stepper"
                visible: active
                sourceComponent: SpinBox {
                    objectName: "settingStepper_" + row.key
                    from: row.minimum
                    to: row.maximum
                    value: Number(row.value)
                    editable: false
                    onValueModified: rows.page.setValue(row.pageRow, value)
                }
            }
            Loader {
                active: row.hasField && rows.multiline.indexOf(row.key) >= 0
                visible: active
                sourceComponent: LineBreakTextArea {
                    objectName: "settingEditor_" + row.key
                    width: rows.width - (row.label.length > 0 ? rows.labelWidth + 8 : 0)
                    height: 100
                    text: row.text
                    placeholderText: row.placeholder
                    font.family: "monospace"
                    font.pixelSize: 13
                    padding: 8
                    background: Rectangle {
                        objectName: "fieldFrame"
                        radius: 4
                        color: rows.palette.base
                        border.width: 1
                        border.color: parent ? parent.frameColor : "transparent"
                    }
                    onTextChanged: if (text !== row.text) rows.page.editText(row.pageRow, text)
                }
            }
            Loader {
                anchors.verticalCenter: parent.verticalCenter
                active: row.hasField && rows.multiline.indexOf(row.key) < 0
                visible: active
                sourceComponent: InputField {
                    objectName: "settingField_" + row.key
                    width: rows.fieldWidths[row.key] || (row.control === "field" ? 200 : 80)
                    text: row.text
                    placeholderText: row.placeholder
                    onTextEdited: rows.page.editText(row.pageRow, text)
                    onEditingFinished: rows.page.commitText(row.pageRow)
                }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                visible: text.length > 0
                text: rows.units[row.key] || ""
                font.pixelSize: 12
                color: rows.secondary
            }
        }
    }
}
