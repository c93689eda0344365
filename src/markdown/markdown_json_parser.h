#pragma once
// The parser as the state layer's service: a finished message's text to its cached JSON.

#include "state/service_registry.h"

namespace tegu {

class MarkdownJSONParser final : public MarkdownParserInterface {
public:
    // The JSON array text of the parsed document; empty (store nothing) when the text
    // holds something that has no UTF-8 form.
    QByteArray parseToJSON(const QString& text) override;
};

} // namespace tegu
