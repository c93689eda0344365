import QtQuick

// The skills section's page.
Column {
    id: page
    required property color secondary
    required property color accent
    objectName: "skillsSettingsPage"
    spacing: 24
}
