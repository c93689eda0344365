#pragma once
// The symbols of the message views (speech, tool cards, previews), drawn like the others:
// SVG bodies on a 24 × 24 grid, "C" standing for the colour.

#include <QString>

namespace tegu {

// The SVG body of the symbol, or empty when it is not one of these.
QString messageSymbolBody(const QString& name);

} // namespace tegu
