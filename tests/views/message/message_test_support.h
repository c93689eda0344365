#pragma once
// Shared fixture of the message-view tests: a state on its own store holding the shown
// session, and a speech service that records what it is asked.

#include "common/records.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/message/speech_service.h"

#include <QTemporaryDir>
#include <memory>

namespace tegu::test {

struct MessageFixture {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppState> state;
    ChatSession session;

    explicit MessageFixture(QList<Message> messages)
    {
        store = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("store.sqlite3")));
        state = std::make_unique<AppState>(*store, AppState::Initialisation::loadOnly);
        session = test::session(QStringLiteral("会话"), std::move(messages));
        state->setChatSessions({session});
        state->setCurrentSessionId(session.id);
    }
    const Message& stored(qsizetype i) const { return state->findSession(session.id)->messages.at(i); }
};

class FakeSpeech : public SpeechServiceInterface {
public:
    bool speaking = false;
    QStringList calls;
    std::function<void()> onFinish;
    std::function<void()> onCancel;
    bool isSpeakingOrPlaying() const override { return speaking; }
    void stop() override
    {
        calls << QStringLiteral("stop");
        speaking = false;
    }
    void setHandlers(std::function<void()> finish, std::function<void()> cancel) override
    {
        onFinish = std::move(finish);
        onCancel = std::move(cancel);
    }
    void speak(const QString& text) override
    {
        calls << QStringLiteral("speak:") + text;
        speaking = true;
    }
    void speakWithCustomService(const QString& text, const QString& messageId, const QString& sessionId) override
    {
        calls << QStringLiteral("custom:%1|%2|%3").arg(text, messageId, sessionId);
        speaking = true;
    }
};

// Registers a speech service for the scope of a test, however the test ends.
struct SpeechRegistration {
    explicit SpeechRegistration(SpeechServiceInterface* service) { SpeechRegistry::setService(service); }
    ~SpeechRegistration() { SpeechRegistry::setService(nullptr); }
};

inline QString upper(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

} // namespace tegu::test
