#pragma once
// The fixed catalogue of the nine built-in tools: the texts shown to the user, sent to
// the model and returned to it, plus the small mappings a tool-call card uses.

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace tegu {

namespace ToolsConfig {

struct ToolInfo {
    QString id;            // equals Tool.id of the built-in tool
    QString name;          // shown to the user
    QString description;   // sent to the model in the function definition
    QString cnDescription; // description of a new default Tool row
    QString systemPrompt;  // empty: no prompt section
    QString successPrompt; // template, empty: none
    QString failPrompt;    // template, empty: none

    bool operator==(const ToolInfo&) const = default;
};

// The nine tool identifiers in catalogue order.
const QStringList& toolIds();

// A copy of the record whose id equals toolId exactly; nothing for any other text
// (function names included, except "todo_write", which is both).
std::optional<ToolInfo> toolInfo(const QString& toolId);

// Replaces every "{{key}}" of each given key by its value; other placeholders stay.
QString fillPlaceholders(const QString& templateText, const QMap<QString, QString>& values);

} // namespace ToolsConfig

// Display name of a built-in function name on a tool-call card; other names unchanged.
QString toolDisplayName(const QString& functionName);

// The most of an argument summary or an error that a tool call's record keeps (UTF-16 code
// units): the record is shown and saved with its message again and again, while the whole
// stays where the model reads it (the call's arguments, the tool message).
inline constexpr qsizetype kMaxToolRecordText = 30000;
// The text cut to kMaxToolRecordText, "..." after the cut, never inside a surrogate pair.
QString boundedToolRecordText(const QString& text);

// The short query text of a tool call, taken from its JSON arguments; bounded as above.
QString toolArgumentSummary(const QString& arguments, const QString& functionName);
// Why the arguments cannot be read, or nothing when they are a JSON object (no text at all
// counts as an empty object).
std::optional<QString> toolArgumentsProblem(const QString& arguments);
// Arguments at least this long are read once, and what the reading gave is kept for the
// calls above while the text is the same (a few at most).
constexpr qsizetype kLongToolArgumentsChars = 256 * 1024;
// Reads long arguments on the calling thread (a worker) and keeps the reading, so that the
// calls above take it on the main thread instead of reading megabytes there.
void readToolArgumentsAhead(const QString& arguments);

} // namespace tegu
