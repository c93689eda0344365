#pragma once
// The QML side of the symbol icons: an engine that shows symbols adds this provider as
// "symbols". Header only, so that the platform library itself never links QtQuick; only
// folders that link it include this file.

#include "platform/icons.h"

#include <QQuickImageProvider>

namespace tegu {

class SymbolImageProvider : public QQuickImageProvider {
public:
    SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override
    {
        return SymbolIcons::requestImage(id, size, requestedSize);
    }
};

} // namespace tegu
