#pragma once
// The colours of what is inside a shown menu, sheet or alert follow the window's palette.
// Qt 6.4 hands a changed palette to a popup but not on to the items inside it: each item there
// that draws with its own palette (a text's `palette.text`, a menu item's colours, a field's
// `palette.base`) keeps the colours it was made with, so a popup open through a change of the
// desktop's appearance, or made before it and shown again, shows the old ones. Installed on a
// window, the window's palette is given to the items a shown popup holds directly (its ground,
// its content, its header and footer) whenever the window's palette changes and whenever a
// popup is shown; the items inside inherit it from them as items do everywhere else.

class QQuickWindow;

namespace tegu {

void followPaletteInPopups(QQuickWindow* window);

} // namespace tegu
