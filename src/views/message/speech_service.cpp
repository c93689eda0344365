/*
 * Hands out the speech service that was set, or a silent voice while there is none. With the
 * silent voice, a caller sets its handlers first and then speaks; the answer comes in a posted
 * call, to the failure handler if there is one, else to the finish handler.
 */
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
    // The cancel handler is dropped: stop does nothing here, so nothing is ever cancelled.
    void setHandlers(std::function<void()> onFinish, std::function<void()>,
                     std::function<void(const QString&)> onFail) override
    {
        m_onFinish = std::move(onFinish);
        m_onFail = std::move(onFail);
    }
    void speak(const QString&) override { finish(); }
    void speakWithCustomService(const QString&, const QString&, const QString&) override { finish(); }

private:
    void finish()
    {
        const QString line = QStringLiteral("语音服务不可用");
        logLine(kTag + line);
        // The copy lets the posted call reach this request's handler even if setHandlers replaces
        // it first.
        if (std::function<void(const QString&)> fail = m_onFail)
            postToMain([fail, line] { fail(line); });
        else if (std::function<void()> done = m_onFinish)
            postToMain(std::move(done));
    }
    std::function<void()> m_onFinish;
    std::function<void(const QString&)> m_onFail;
};

SpeechServiceInterface* g_service = nullptr;
} // namespace

SpeechServiceInterface& SpeechRegistry::service()
{
    static UnavailableSpeechService unavailable;
    return g_service ? *g_service : unavailable;
}

// The pointer is not owned, so the service must outlive its use; null brings back the silent
// voice.
void SpeechRegistry::setService(SpeechServiceInterface* service) { g_service = service; }

} // namespace tegu
