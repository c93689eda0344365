import QtQuick

// The tools section's page.
Column {
    id: page
    required property color secondary
    required property color accent
    objectName: "toolsSettingsPage"
    spacing: 24
}
