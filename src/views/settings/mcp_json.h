#pragma once
// The MCP server list as one JSON object {"mcpServers": {name: {"type", "url", "headers"}}}:
// written from the stored services for the JSON editor and merged back from its text.
//
// Names are not unique among stored services, but object keys are: the export gives a later
// service of a repeated name a key of its own ("name (2)") and remembers which service each
// key stands for, so that saving the text unchanged updates every service from its own entry.
// Secret header values are written masked; a masked value read back keeps the stored one.

#include "state/tool_records.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

namespace tegu {

struct MCPJSONExport {
    QString text;              // empty when the JSON could not be written
    QHash<QString, QUuid> ids; // the service each key of the text stands for
};

// Pretty-printed, one member per service in list order; characters that would show as blanks
// (DEL, C1 controls, line separators) are written as \u escapes.
MCPJSONExport exportMCPJSON(const QList<MCPService>& services);

// What merging a text gives: the stored list with the entries taken, and the entries refused
// with why, in the order written.
struct MCPJSONMerge {
    struct Refused {
        QString name;
        QString reason;
    };
    QList<MCPService> services;
    QList<Refused> refused;
};

// The stored list with the text merged in: an entry updates the url, mode and headers of the
// service its key stood for in the export (ids), else of the first service of that name not
// yet updated by this text, else it is appended as a new, disconnected service. No service
// is removed, connected or disconnected, and none takes two entries. An entry the add dialog
// would not take (an address other than http or https, a header without a name or with a
// line break) is refused with its reason; the others are merged. Absent when the text is not
// JSON, not an object, or has no "mcpServers" object. Linear in the text and the list.
std::optional<MCPJSONMerge> mergeMCPJSON(const QList<MCPService>& services, const QString& text,
                                         const QHash<QString, QUuid>& ids = {});

// Why mergeMCPJSON takes nothing of the text, as the editor tells the user: the line and column
// near which it stops being JSON (both from 1, a column counted in characters), or the object
// it lacks. Empty when the text can be merged.
QString mcpJSONProblem(const QString& text);

} // namespace tegu
