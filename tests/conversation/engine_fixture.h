#pragma once
// A state on its own store, a screen state and an engine on the fakes, with a chat model
// and one current session.

#include "conversation/conversation_engine.h"
#include "conversation/engine_fakes.h"
#include "common/records.h"
#include "model_client/ai_service.h"
#include "platform/clock.h"
#include "state/app_state_test_support.h"

#include <memory>

namespace tegu::test {

class EngineFixture : protected AppStateHarness {
protected:
    EngineFakes fakes;
    std::unique_ptr<ChatViewState> screen;
    std::unique_ptr<ConversationEngine> engine;
    AIModel chatModel;
    QUuid sessionId;

    // A fresh state with `sessions` extra sessions after the current one.
    AppState& start(int extraSessions = 0)
    {
        engine.reset();
        screen.reset();
        fakes = EngineFakes();
        AppState& s = startState();
        chatModel = model(QStringLiteral("gpt-test"));
        chatModel.supports = {QStringLiteral("text")};
        chatModel.tool_call = true;
        s.setModels({chatModel});
        s.setSessionTokenLimit(0);
        QList<ChatSession> sessions;
        ChatSession first = session(QStringLiteral("当前"));
        first.selectedModelId = chatModel.id;
        sessions.append(first);
        for (int i = 0; i < extraSessions; ++i) {
            ChatSession other = session(QStringLiteral("其他 %1").arg(i));
            other.selectedModelId = chatModel.id;
            sessions.append(other);
        }
        s.setChatSessions(sessions);
        sessionId = first.id;
        s.setCurrentSessionId(sessionId);
        screen = std::make_unique<ChatViewState>();
        engine = std::make_unique<ConversationEngine>(s, *screen, fakes.services());
        return s;
    }

    // The engine on the real model client (with the system clock); the chat model is the
    // endpoint at address. Tools stay on the fakes.
    void useModelClient(AIService& ai, const QString& address)
    {
        ai.setDefaults(&app().store());
        chatModel.address = address;
        chatModel.token = QStringLiteral("sk-test");
        app().setModels({chatModel});
        engine.reset();
        ConversationServices services = fakes.services();
        services.model = aiServiceClient(ai);
        services.clock = systemClock();
        engine = std::make_unique<ConversationEngine>(app(), *screen, services);
    }

    AppState& app() { return *m_state; }
    const ChatSession& current() { return *m_state->findSession(sessionId); }
    const ChatSession& sessionById(const QUuid& id) { return *m_state->findSession(id); }
    const Message& lastMessage() { return current().messages.last(); }
    const Message* messageById(const QUuid& sid, const QUuid& mid)
    {
        for (const Message& m : m_state->findSession(sid)->messages)
            if (m.id == mid)
                return &m;
        return nullptr;
    }
    void modifyCurrent(const std::function<void(ChatSession&)>& fn)
    {
        m_state->modifySession(sessionId, AppState::SessionChange::whole, fn);
    }
    // Types and sends a text in the current session.
    void send(const QString& text)
    {
        screen->setInputText(text);
        engine->sendMessage();
    }
    QList<StatisticsRecord> exchanges()
    {
        QList<StatisticsRecord> out;
        for (const StatisticsRecord& r : m_state->statisticsRecords())
            if (r.type == StatisticsRecord::RecordType::messageExchange)
                out.append(r);
        return out;
    }
};

} // namespace tegu::test
