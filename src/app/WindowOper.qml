import QtQuick

// The window's own close and minimise controls (no zoom).
Row {
    id: oper
    signal close()
    signal minimize()

    spacing: 6
    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10

    WindowControlButton {
        objectName: "closeControl"
        systemImage: "xmark"
        hoverColor: "#ff5f57"
        onAction: oper.close()
    }
    WindowControlButton {
        objectName: "minimizeControl"
        systemImage: "minus"
        hoverColor: "#febd2e"
        onAction: oper.minimize()
    }
}
