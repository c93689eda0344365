#pragma once
// Images as PNG bytes, the one form the caches, data URLs and saved previews use.

#include <QByteArray>
#include <QImage>
#include <optional>

namespace tegu {

// The image encoded as PNG; nullopt for a null image or when encoding fails.
std::optional<QByteArray> encodePNG(const QImage& image);

} // namespace tegu
