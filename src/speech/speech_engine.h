#pragma once
// The engines of the system voices behind one face: speech-dispatcher through its own client
// (the platform's), and Qt's engines (flite), which speak in a helper process per utterance.
// An engine is made within a deadline and never waited for on the main thread; this object
// lives there, and every report reaches it there, after the call that caused it has returned.

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tegu {

class SpeechEngine : public QObject {
    Q_OBJECT
public:
    // Why an engine run by the helper process cannot be made or speak: the helper is missing
    // (or cannot run). A press then fails with it, as it says what to mend.
    static inline const QString kHelperFailedText = QStringLiteral("无法启动语音合成进程");
    struct Voice {
        QString name;
        QString language;   // "zh-CN" or "en-US"
        QString identifier; // "engine/language/name"
    };
    struct Utterance {
        QString text;
        QString language; // "zh-CN" or "en-US"
        QString voiceIdentifier; // the stored one; may name no voice
        double rate = 0;   // Qt's scale: 0 normal, -1 to 1
        double volume = 1; // 0 to 1
    };
    // What the latest utterance went to the synthesizer with; an empty voice: its default.
    struct Applied {
        QString voice;
        double rate = 0;
        double volume = 0;
        double pitch = 0;
    };

    using Ready = std::function<void(std::unique_ptr<SpeechEngine> engine, const QString& error)>;
    // Makes the engine of that name: "speechd" (speech-dispatcher), a Qt engine's name, or
    // empty for Qt's engines, flite first. A Qt engine is made only where a sound server offers
    // an output. done runs on the main thread within about deadlineMs,
    // with the engine or with none and the reason; never when context is gone first.
    static void make(const QString& name, int deadlineMs, QObject* context, Ready done);

    virtual QString name() const = 0;
    // The voices of "zh-CN" and "en-US", as the engine lists them; possibly none until
    // listVoices() has answered (voicesChanged() then).
    const QList<Voice>& voices() const { return m_voices; }
    // Asks for the voice list when the engine has not listed it yet; for a list shown to the
    // user, never before speaking.
    virtual void listVoices() {}
    virtual bool listingVoices() const { return false; }
    // The voice an utterance speaks with: the stored one when the engine has it, else the
    // language's first, else none (the engine's default).
    virtual std::optional<Voice> chooseVoice(const Utterance& utterance) const;

    // Speaks; a running utterance ends first, without a report.
    virtual void say(const Utterance& utterance) = 0;
    // Ends the running utterance at once, without a report.
    virtual void stop() = 0;
    // False once the engine cannot speak again; the owner makes a new one.
    virtual bool usable() const { return true; }
    // The engine finds a voice for a language itself (a daemon does), so an utterance without
    // one of the listed voices still speaks its language.
    virtual bool choosesVoiceByLanguage() const { return false; }
    bool isSpeaking() const { return m_speaking; }
    const Applied& applied() const { return m_applied; }

signals:
    void started();
    void finished();
    // By someone other than the owner (another client of the daemon).
    void cancelled();
    void failed(const QString& reason);
    void voicesChanged();

protected:
    void setSpeaking(bool on) { m_speaking = on; }

    QList<Voice> m_voices;
    Applied m_applied;

private:
    bool m_speaking = false;
};

} // namespace tegu
