#pragma once
// The wheel over a list shown in a popup (a drop-down's list) scrolls that list also while a
// modal sheet lies under the popup. Qt 6.4's overlay takes every wheel event whose topmost item
// in the window's content is outside the modal sheet, without looking at the popups stacked
// above the sheet, so such a list never moved. Installed on a window, the wheel over a list of
// a popup that is not modal, with a modal one open, goes to that list.

class QQuickWindow;

namespace tegu {

void passWheelToPopupLists(QQuickWindow* window);

} // namespace tegu
