#pragma once
// Internals shared by the state object's translation units.

#include "state/app_state.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <optional>
#include <utility>
#include <vector>

namespace tegu {

// One session with its stored JSON, kept between saves.
struct AppState::SessionSlot {
    ChatSession session;
    // The session object without "messages", as the tail that follows the messages array:
    // ",\"id\":...}" (or "}" for an object with no other key).
    QByteArray fieldsJSON;
    // The whole session as stored, {"messages":[...]<fieldsJSON>, the buffer the store keeps.
    QByteArray elementJSON;
    // Where each message's JSON ends in elementJSON; entries from firstStaleMessage on are outdated.
    QList<qsizetype> messageEnds;
    qsizetype firstStaleMessage = 0;
    bool fieldsStale = true;
    bool queued = false; // in AppState's list of changed sessions
};

namespace state_detail {

inline QByteArray compactJSON(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline QByteArray compactJSON(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

using EncodedSession = AppState::EncodedSession;

// Encodes everything of the slot that is outdated; counts what it encoded.
void refreshSlot(AppState::SessionSlot& slot, qsizetype* sessionsEncoded, qsizetype* messagesEncoded);

// The byte ranges (start, length) of the elements of a JSON array text, found without
// parsing them; nothing when the text is not a plain array of elements separated by commas
// (the caller then lets the full parser report what is wrong).
std::optional<std::vector<std::pair<qsizetype, qsizetype>>> splitArrayElements(const QByteArray& text);

} // namespace state_detail
} // namespace tegu
