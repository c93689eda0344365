import QtQuick

// Stands in for a screen that is not built yet: an empty page.
Item {
}
