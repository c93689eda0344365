/*
 * Parses text into elements and returns their JSON, or empty bytes when encoding fails.
 */
#include "markdown/markdown_json_parser.h"

#include "markdown/markdown_parser.h"

namespace tegu {

QByteArray MarkdownJSONParser::parseToJSON(const QString& text)
{
    const MarkdownParser parser;
    return markdown_json::encode(parser.parse(text)).value_or(QByteArray());
}

} // namespace tegu
