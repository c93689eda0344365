#pragma once
// The window's keyboard focus, where Qt alone loses it or leaves it unmarked. Installed on a
// window:
// - a control that goes hidden while it holds the keyboard passes it on to the next control
//   of the window's tab chain (the reason kept, so that a focus reached by Tab stays marked);
//   left alone, typed keys would go nowhere and Space would press a button no one sees;
// - a control only disabled, still shown, keeps its place: it has the keyboard back (marked
//   again) as it is enabled again, keys typed meanwhile press no other control, and Tab
//   meanwhile goes on from it;
// - an area that names a `keyboardHome` control (the chat column its input) has the keyboard
//   go there instead, as one of its controls goes hidden, is taken away or is disabled with
//   it: what is typed next after an answer or a Stop lands in the input; unless the area that
//   is one Tab stop holding it says it gives it back itself (`keepsKeyboard()`: a list whose
//   row was made again, to the same control of the row made anew);
// - an area that is one Tab stop (a list: a function `tabFrom(item, back)` naming the control
//   after `item` in it, or null) is entered as one stop from either side, and Tab and
//   Shift+Tab inside it walk the controls it names, then leave it;
// - an area that names where Shift+Tab enters it from after it (`enteredBack()`: the session
//   list its current row) is entered there, not at its last control;
// - Ctrl+Tab and Ctrl+Shift+Tab move on and back from any control, fields that take Tab too,
//   and Shift+Tab leaves a multi-line field backwards, where a tab can't be typed backwards;
// - the control a closed sheet, menu or alert gives the keyboard back to shows its ring when
//   the keyboard had it as the popup opened.

class QQuickWindow;

namespace tegu {

void passFocusFromHiddenControls(QQuickWindow* window);

} // namespace tegu
