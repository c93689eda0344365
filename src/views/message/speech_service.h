#pragma once
// What the message rows use of the shared speech service. The application wires the real
// service at start-up; until then rows get a voice that is unavailable: nothing is spoken
// and the row's speaker button returns to idle.

#include <QString>
#include <functional>

namespace tegu {

class SpeechServiceInterface {
public:
    virtual ~SpeechServiceInterface() = default;
    // The synthesizer speaks, or the custom service's audio plays.
    virtual bool isSpeakingOrPlaying() const = 0;
    // Stops the synthesizer at once and stops and drops the audio player.
    virtual void stop() = 0;
    // Replaces the handlers run when speech ends, is cancelled, or fails with a short line for
    // the user (on the main thread).
    virtual void setHandlers(std::function<void()> onFinish, std::function<void()> onCancel,
                             std::function<void(const QString& line)> onFail) = 0;
    // The system voices.
    virtual void speak(const QString& text) = 0;
    // The custom HTTP service; audio cached under the session.
    virtual void speakWithCustomService(const QString& text, const QString& messageId, const QString& sessionId) = 0;
};

// Process-wide wiring, set on the main thread before the first row shows.
struct SpeechRegistry {
    // The wired service, else the unavailable voice.
    static SpeechServiceInterface& service();
    static void setService(SpeechServiceInterface* service);
};

} // namespace tegu
