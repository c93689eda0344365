import QtQuick

// The chat section's page.
Column {
    id: page
    required property color secondary
    required property color accent
    objectName: "chatSettingsPage"
    spacing: 24
}
