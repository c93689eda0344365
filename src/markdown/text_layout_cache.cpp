/*
 * Switches on glyph caching for every block layout of a text edit's document, then repeats it for
 * the blocks each later change touches. Disabling only ends that tracking; layouts already marked
 * keep their setting.
 */
#include "markdown/text_layout_cache.h"

#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

namespace tegu {

TextLayoutCache::TextLayoutCache(QObject* textEdit) : QObject(textEdit) {}

TextLayoutCache* TextLayoutCache::qmlAttachedProperties(QObject* object)
{
    return new TextLayoutCache(object);
}

void TextLayoutCache::keepGlyphs(QTextDocument* document, int from, int length)
{
    // The inclusive end means a change at 10 with nothing added still reaches the block holding
    // position 10.
    for (QTextBlock block = document->findBlock(from); block.isValid() && block.position() <= from + length;
         block = block.next())
        block.layout()->setCacheEnabled(true);
}

void TextLayoutCache::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    // A connection left from an earlier switch would otherwise go on marking blocks after
    // disabling.
    QObject::disconnect(m_connection);
    auto* quickDocument = parent() ? parent()->property("textDocument").value<QQuickTextDocument*>() : nullptr;
    QTextDocument* document = quickDocument ? quickDocument->textDocument() : nullptr;
    if (enabled && document) {
        keepGlyphs(document, 0, document->characterCount());
        // the document tells of new blocks before it lays them out
        m_connection = connect(document, &QTextDocument::contentsChange, this,
                               [document](int from, int, int added) { keepGlyphs(document, from, added); });
    }
    emit enabledChanged();
}

} // namespace tegu
