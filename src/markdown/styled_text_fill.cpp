/*
 * Writes styled text straight into the document of a QML text edit, which it looks up through the
 * parent's textDocument property. A new value is compared with the one held; the document then
 * gets either the added tail or a full rewrite. The held value is what the next change takes as
 * already shown.
 */
#include "markdown/styled_text_fill.h"

#include <QQuickTextDocument>
#include <QTextCursor>
#include <QTextDocument>

namespace tegu {

StyledTextFill::StyledTextFill(QObject* textEdit) : QObject(textEdit) {}

StyledTextFill* StyledTextFill::qmlAttachedProperties(QObject* object)
{
    return new StyledTextFill(object);
}

QTextDocument* StyledTextFill::document() const
{
    auto* quickDocument = parent() ? parent()->property("textDocument").value<QQuickTextDocument*>() : nullptr;
    return quickDocument ? quickDocument->textDocument() : nullptr;
}

void StyledTextFill::setText(const QVariant& text)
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
    emit textChanged();
}

void StyledTextFill::write(QTextDocument* document, const StyledTextValue& now, const StyledTextValue& before)
{
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    // With "Hello" shown and "Hello you" set, size() is 5 and writing resumes at character 5. A
    // changed dark flag forces a rewrite, since an append would leave the old characters in their
    // former formats.
    if (now.text && before.text && now.dark == before.dark && now.text->extends(*before.text)) {
        cursor.movePosition(QTextCursor::End);
        now.text->write(cursor, now.dark, before.text->string().size());
    } else {
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
        cursor.setBlockFormat(QTextBlockFormat());
        cursor.setBlockCharFormat(QTextCharFormat());
        cursor.setCharFormat(QTextCharFormat());
        if (now.text)
            now.text->write(cursor, now.dark);
    }
    cursor.endEditBlock();
}

} // namespace tegu
