import QtQuick
import QtQuick.Controls
import Tegu.Views.Common

// A list inside a card: only the rows in view are made; it sizes to its rows up to a bound
// and scrolls within it (below the bound the wheel goes on to the page). Rows are known by
// their "id": a new list changes them in place, so the list keeps its place.
ListView {
    required property real heightBound
    property alias rows: keyed.rows
    height: Math.min(contentHeight, heightBound)
    interactive: contentHeight > height
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
    model: KeyedRowModel { id: keyed; keyField: "id" }
}
