#pragma once
// Markdown without markup, for copying a message (copy form) and reading it aloud
// (speech form: code and tables become short labels, quotes and numbered items are announced).

#include "markdown/markdown_element.h"

#include <QString>
#include <optional>

namespace tegu {

// Text of runs: link text for links, alt text (or "图片") for images.
QString plainTextFromInlines(const QList<MarkdownInline>& runs);

// Never fails; an empty document gives empty text. Safe from any thread.
QString plainTextFromMarkdownElements(const MarkdownDocument& elements, bool forSpeech);

// nullopt when the JSON text does not decode as a document.
std::optional<QString> plainTextFromMarkdownJSON(const QString& json, bool forSpeech);

} // namespace tegu
