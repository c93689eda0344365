import QtQuick

// A dialog field: its label in 13-point medium type above its control.
Column {
    property string label
    default property alias control: holder.data

    width: parent ? parent.width : 0
    spacing: 6
    Text { text: label; font.pixelSize: 13; font.weight: Font.Medium; color: palette.text }
    Column { id: holder; width: parent.width; spacing: 4 }
}
