#pragma once
// Keeps the glyphs of a text edit's laid-out lines (`TextLayoutCache.enabled: true` on a
// TextEdit). A text document drops them at the end of each block's layout, and the item
// shapes every line again when it builds its nodes for the next frame: a streamed paragraph
// is laid out and drawn anew at every tick, so it was shaped twice.

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QTextDocument;

namespace tegu {

class TextLayoutCache : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("TextLayoutCache is an attached property of a TextEdit")
    QML_ATTACHED(TextLayoutCache)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)

public:
    explicit TextLayoutCache(QObject* textEdit);

    static TextLayoutCache* qmlAttachedProperties(QObject* object);

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);

    // Keeps the glyphs of the blocks of `document` that hold the characters [from, from + length].
    static void keepGlyphs(QTextDocument* document, int from, int length);

signals:
    void enabledChanged();

private:
    bool m_enabled = false;
    QMetaObject::Connection m_connection;
};

} // namespace tegu
