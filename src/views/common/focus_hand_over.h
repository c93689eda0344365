#pragma once
// A control that goes hidden while it holds the keyboard keeps it: typed keys then go nowhere,
// and Space presses a button no one sees. Installed on a window, the focus passes on to the
// next control of the window's tab chain instead (the reason kept, so that a focus reached by
// Tab stays marked). A control that is only disabled, still shown, keeps its place: it has
// the keyboard back as it is enabled again, keys typed meanwhile press no other control, and
// Tab meanwhile goes on from it.

class QQuickWindow;

namespace tegu {

void passFocusFromHiddenControls(QQuickWindow* window);

} // namespace tegu
