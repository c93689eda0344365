#pragma once
// A text edit's document written from a block's styled text rather than from its markup
// (`StyledTextFill.text: block.styled` on a TextEdit). Parsing the markup was the largest
// part of a streaming tick; and a text that grows at its end, as a streamed paragraph does,
// gets only its new characters, so only its last paragraph is laid out again.

#include "markdown/render_block.h"

#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QTextDocument;

namespace tegu {

class StyledTextFill : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("StyledTextFill is an attached property of a TextEdit")
    QML_ATTACHED(StyledTextFill)
    Q_PROPERTY(QVariant text READ text WRITE setText NOTIFY textChanged)

public:
    explicit StyledTextFill(QObject* textEdit);

    static StyledTextFill* qmlAttachedProperties(QObject* object);

    QVariant text() const { return QVariant::fromValue(m_text); }
    void setText(const QVariant& text);

    // Makes `document` show `now`; `before` is what it shows (written the same way) or nothing.
    static void write(QTextDocument* document, const StyledTextValue& now, const StyledTextValue& before);

signals:
    void textChanged();

private:
    QTextDocument* document() const;

    StyledTextValue m_text;
};

} // namespace tegu
