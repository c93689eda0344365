#pragma once
// The message rows' speech, answered by the speech service on the application's state. The
// service (and its engine) is made when speech is first asked for.

#include "views/message/speech_service.h"

#include <memory>

namespace tegu {

class AppState;
class TTSService;

class AppSpeech : public SpeechServiceInterface {
public:
    explicit AppSpeech(AppState& state);
    ~AppSpeech() override;

    TTSService& service();

    bool isSpeakingOrPlaying() const override;
    void stop() override;
    void setHandlers(std::function<void()> onFinish, std::function<void()> onCancel,
                     std::function<void(const QString& line)> onFail) override;
    void speak(const QString& text) override;
    void speakWithCustomService(const QString& text, const QString& messageId, const QString& sessionId) override;

private:
    AppState& m_state;
    std::unique_ptr<TTSService> m_service;
};

} // namespace tegu
