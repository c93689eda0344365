#pragma once
// The rules of the chat input and the column around it: the "/" quick phrases and "@"
// members offered while typing, Return that sends only when a message can go, and the
// group members strip with its avatars.

#include "views/chat/suggestion_editor.h"

#include <QColor>
#include <QString>
#include <QVariantList>

namespace tegu {

class AppState;
struct ChatSession;

namespace chat_input {

// "/": every quick phrase; "@": the members of a group chat but the user, as "@name ".
SuggestionTable inputSuggestions(const AppState& state);

// Return in the input sends only while no answer streams and the message can go.
bool shouldSendOnEnter(bool streaming, bool canSend);

// The avatar of a member: a colour picked by the sum of the name's code points, and the
// name's first character in upper case ("?" for an empty name).
QString avatarColorName(const QString& name);
QString avatarInitial(const QString& name);

// The strip of a group chat: the first five members ({id, name, initial, color}).
QVariantList memberStrip(const ChatSession& session);
// The add button shows while the chat has fewer than five members.
bool showsAddMember(const ChatSession& session);

} // namespace chat_input
} // namespace tegu
