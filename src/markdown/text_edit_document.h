#pragma once
// The document of a TextEdit, as the Markdown views fill and keep it (attached to a TextEdit):
// - `TextEditDocument.styledText: block.styled` writes a block's styled text into it with its
//   formats, rather than setting its markup as the text: parsing the markup was the largest
//   part of a streaming tick, and a text that grows at its end (a streamed paragraph) gets
//   only its new characters, so only its last paragraph is laid out again;
// - `TextEditDocument.keepsGlyphs: true` keeps the glyphs of its laid-out lines: a document
//   drops them at the end of each block's layout, and the item shaped every line again to
//   build its nodes for the next frame;
// - `links` lists the links of the styled text a user may open, each a map of its target and
//   its characters' document positions [from, to), for the views that make them Tab stops;
//   `findsLinks: true` lists them from the document instead, for a text set as markup.

#include "markdown/render_block.h"

#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QTextDocument;

namespace tegu {

class TextEditDocument : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("TextEditDocument is an attached property of a TextEdit")
    QML_ATTACHED(TextEditDocument)
    Q_PROPERTY(QVariant styledText READ styledText WRITE setStyledText NOTIFY styledTextChanged)
    Q_PROPERTY(bool keepsGlyphs READ keepsGlyphs WRITE setKeepsGlyphs NOTIFY keepsGlyphsChanged)
    Q_PROPERTY(QVariantList links READ links NOTIFY linksChanged)
    Q_PROPERTY(bool findsLinks READ findsLinks WRITE setFindsLinks NOTIFY findsLinksChanged)

public:
    explicit TextEditDocument(QObject* textEdit);

    static TextEditDocument* qmlAttachedProperties(QObject* object);

    QVariant styledText() const { return QVariant::fromValue(m_text); }
    void setStyledText(const QVariant& text);
    bool keepsGlyphs() const { return m_keepsGlyphs; }
    void setKeepsGlyphs(bool keeps);
    QVariantList links() const { return m_links; }
    bool findsLinks() const { return m_findsLinks; }
    void setFindsLinks(bool finds);

    // Makes `document` show `now`; `before` is what it shows (written the same way) or nothing.
    static void write(QTextDocument* document, const StyledTextValue& now, const StyledTextValue& before);
    // Keeps the glyphs of the blocks of `document` that hold the characters [from, from + length].
    static void keepGlyphs(QTextDocument* document, int from, int length);

signals:
    void styledTextChanged();
    void keepsGlyphsChanged();
    void linksChanged();
    void findsLinksChanged();

private:
    QTextDocument* document() const;
    void setLinks(QList<StyledText::Link> links);
    void findLinks();

    StyledTextValue m_text;
    bool m_keepsGlyphs = false;
    QList<StyledText::Link> m_linkRanges;
    QVariantList m_links;
    bool m_findsLinks = false;
    QMetaObject::Connection m_finding;
    QMetaObject::Connection m_keeping;
};

} // namespace tegu
