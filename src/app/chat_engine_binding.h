#pragma once
// The chat tab's screen on the conversation engine: what ChatScreen asks of the engine,
// answered by the engine and its screen state, and the state's changes handed back so
// that a streamed chunk redraws only its own row.

#include "views/chat/chat_screen.h"

namespace tegu {

class ConversationEngine;

// The operations of `screen` on `engine`; the connections live as long as the screen.
ChatScreen::Engine bindChatEngine(ConversationEngine& engine, ChatScreen& screen);

} // namespace tegu
