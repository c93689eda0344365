#include "views/message/speech_service.h"

#include "platform/dispatch.h"
#include "platform/log.h"

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[TTSService] ");

// No voice: a request ends at once, after the call that made it has returned.
class UnavailableSpeechService : public SpeechServiceInterface {
public:
    bool isSpeakingOrPlaying() const override { return false; }
    void stop() override {}
    void setHandlers(std::function<void()> onFinish, std::function<void()> onCancel) override
    {
        m_onFinish = std::move(onFinish);
        m_onCancel = std::move(onCancel);
    }
    void speak(const QString&) override { finish(); }
    void speakWithCustomService(const QString&, const QString&, const QString&) override { finish(); }

private:
    void finish()
    {
        logLine(kTag + QStringLiteral("语音服务不可用"));
        std::function<void()> done = m_onFinish;
        if (done)
            postToMain(std::move(done));
    }
    std::function<void()> m_onFinish;
    std::function<void()> m_onCancel;
};

SpeechServiceInterface* g_service = nullptr;
} // namespace

SpeechServiceInterface& SpeechRegistry::service()
{
    static UnavailableSpeechService unavailable;
    return g_service ? *g_service : unavailable;
}

void SpeechRegistry::setService(SpeechServiceInterface* service) { g_service = service; }

} // namespace tegu
