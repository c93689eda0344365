/*
 * Fills the document behind a QML text edit, keeps its line glyphs on request and publishes its
 * links. The document is looked up through the parent's textDocument property at each use. Links
 * come from one of two sources, the styled text or a walk over the document's fragments, and both
 * end in setLinks(), which signals only real changes. The walk runs again at every contentsChanged
 * while it is switched on.
 */
#include "markdown/text_edit_document.h"

#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

namespace tegu {

TextEditDocument::TextEditDocument(QObject* textEdit) : QObject(textEdit) {}

TextEditDocument* TextEditDocument::qmlAttachedProperties(QObject* object)
{
    return new TextEditDocument(object);
}

QTextDocument* TextEditDocument::document() const
{
    auto* quickDocument = parent() ? parent()->property("textDocument").value<QQuickTextDocument*>() : nullptr;
    return quickDocument ? quickDocument->textDocument() : nullptr;
}

void TextEditDocument::setStyledText(const QVariant& text)
{
    StyledTextValue now = text.value<StyledTextValue>();
    if (now == m_text)
        return;
    if (QTextDocument* doc = document()) {
        // read-only text: an undo history would only keep every version of it
        doc->setUndoRedoEnabled(false);
        write(doc, now, m_text);
    }
    m_text = std::move(now);
    emit styledTextChanged();
    // While links are found in the document, its contentsChanged signal keeps them current, so the
    // styled text's own list must not replace them.
    if (!m_findsLinks)
        setLinks(m_text.text ? m_text.text->links() : QList<StyledText::Link>());
}

void TextEditDocument::write(QTextDocument* document, const StyledTextValue& now, const StyledTextValue& before)
{
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    // Appending is right only if the old text is a prefix of the new one and the colours are the
    // same; otherwise everything is replaced. Going from 40 to 55 characters writes from index 40.
    if (now.text && before.text && now.dark == before.dark && now.text->extends(*before.text)) {
        cursor.movePosition(QTextCursor::End);
        now.text->write(cursor, now.dark, before.text->string().size());
    } else {
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
        // Removing the text leaves the formats of the remaining empty block and of the cursor,
        // which the new text would otherwise inherit.
        cursor.setBlockFormat(QTextBlockFormat());
        cursor.setBlockCharFormat(QTextCharFormat());
        cursor.setCharFormat(QTextCharFormat());
        if (now.text)
            now.text->write(cursor, now.dark);
    }
    cursor.endEditBlock();
}

void TextEditDocument::setLinks(QList<StyledText::Link> links)
{
    if (links == m_linkRanges)
        return;
    m_linkRanges = std::move(links);
    m_links.clear();
    for (const StyledText::Link& link : std::as_const(m_linkRanges))
        m_links.append(QVariantMap{{QStringLiteral("target"), link.target},
                                   {QStringLiteral("from"), int(link.from)},
                                   {QStringLiteral("to"), int(link.to)}});
    emit linksChanged();
}

void TextEditDocument::findLinks()
{
    QList<StyledText::Link> links;
    if (QTextDocument* doc = document()) {
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
            for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                const QString target = fragment.charFormat().anchorHref();
                if (target.isEmpty() || !markdown_render::isActivatableLink(target))
                    continue;
                const qsizetype from = fragment.position();
                const qsizetype to = from + fragment.length();
                // A format change inside a link, such as a bold word, splits it into several
                // fragments. Pieces at [3, 7) and [7, 12) with one target become [3, 12). Links in
                // separate paragraphs stay apart, because the block separator takes a position
                // between them.
                if (!links.isEmpty() && links.last().to == from && links.last().target == target)
                    links.last().to = to;
                else
                    links.append(StyledText::Link{from, to, target});
            }
        }
    }
    setLinks(std::move(links));
}

void TextEditDocument::setFindsLinks(bool finds)
{
    if (finds == m_findsLinks)
        return;
    m_findsLinks = finds;
    // Dropping the old connection first keeps a later switch from running findLinks() twice per
    // change.
    QObject::disconnect(m_finding);
    if (QTextDocument* doc = finds ? document() : nullptr) {
        m_finding = connect(doc, &QTextDocument::contentsChanged, this, &TextEditDocument::findLinks);
        findLinks();
    }
    emit findsLinksChanged();
}

void TextEditDocument::keepGlyphs(QTextDocument* document, int from, int length)
{
    // The end is inclusive, so a pure deletion, which reports 0 characters added, still covers the
    // block at its position. A position outside the document gives an invalid block and the loop
    // does nothing.
    for (QTextBlock block = document->findBlock(from); block.isValid() && block.position() <= from + length;
         block = block.next())
        block.layout()->setCacheEnabled(true);
}

void TextEditDocument::setKeepsGlyphs(bool keeps)
{
    if (keeps == m_keepsGlyphs)
        return;
    m_keepsGlyphs = keeps;
    QObject::disconnect(m_keeping);
    QTextDocument* doc = document();
    if (keeps && doc) {
        // Blocks already present are handled here, as the connection only hears of later changes.
        // The captured pointer stays valid in the callback, since the connection ends with the
        // document that sends the signal.
        keepGlyphs(doc, 0, doc->characterCount());
        // the document tells of new blocks before it lays them out
        m_keeping = connect(doc, &QTextDocument::contentsChange, this,
                            [doc](int from, int, int added) { keepGlyphs(doc, from, added); });
    }
    emit keepsGlyphsChanged();
}

} // namespace tegu
