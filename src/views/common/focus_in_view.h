#pragma once
// A sheet brings the control that takes the keyboard into view. Installed on a window: as a
// control inside a popup takes the keyboard, or a field's caret moves, each area of the popup
// that scrolls around it moves as little as it must so that the control shows, together with
// what stands beside it in its form (its label, the line under it that says why the sheet
// can't be saved) where that fits in the area, else the caret of a field or the control's top.
// Left alone, Tab reaches a field below the area's edge and the text typed there goes unseen.

class QQuickWindow;

namespace tegu {

void keepFocusInViewInSheets(QQuickWindow* window);

} // namespace tegu
