/*
 * Passes speech calls on to one TTSService; setting handlers or speaking creates it, while asking
 * or stopping does not.
 */
#include "app/speech_wiring.h"

#include "speech/tts_service.h"

namespace tegu {

AppSpeech::AppSpeech(AppState& state) : m_state(state) {}

// Defaulted here because deleting through the unique_ptr needs the full TTSService type, which the
// header only declares.
AppSpeech::~AppSpeech() = default;

TTSService& AppSpeech::service()
{
    if (!m_service)
        m_service = std::make_unique<TTSService>(m_state);
    return *m_service;
}

// False until the service exists, so a row can ask without starting an engine.
bool AppSpeech::isSpeakingOrPlaying() const { return m_service && m_service->isActive(); }

void AppSpeech::stop()
{
    if (m_service)
        m_service->stop();
}

void AppSpeech::setHandlers(std::function<void()> onFinish, std::function<void()> onCancel,
                            std::function<void(const QString& line)> onFail)
{
    service().setHandlers(std::move(onFinish), std::move(onCancel), std::move(onFail));
}

void AppSpeech::speak(const QString& text) { service().speak(text); }

void AppSpeech::speakWithCustomService(const QString& text, const QString& messageId, const QString& sessionId)
{
    service().speakWithCustomService(text, messageId, sessionId);
}

} // namespace tegu
