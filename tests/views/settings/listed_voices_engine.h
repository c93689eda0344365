#pragma once
// A speech engine that lists the voices it is given and speaks nothing, for the audio page's
// tests: the page shows what an engine lists, whichever engine it is.

#include "speech/speech_engine.h"
#include "speech/tts_service.h"

#include <QTimer>

namespace tegu::test {

class ListedVoicesEngine : public SpeechEngine {
public:
    explicit ListedVoicesEngine(QList<Voice> voices) { m_voices = std::move(voices); }
    QString name() const override { return QStringLiteral("listed"); }
    void say(const Utterance&) override {}
    void stop() override {}
};

// speech-dispatcher's voices as espeak-ng lists them: two Mandarin ones that differ only at
// their ends, and two American English ones.
inline QList<SpeechEngine::Voice> dispatcherVoices()
{
    QList<SpeechEngine::Voice> voices;
    for (const QString& name : {QStringLiteral("Chinese (Mandarin, latin as English)"),
                                QStringLiteral("Chinese (Mandarin, latin as Pinyin)")})
        voices.append({name, TTSService::kChinese, QStringLiteral("speechd/zh-CN/") + name});
    for (const QString& name : {QStringLiteral("English (America)"), QStringLiteral("English (America, New York City)")})
        voices.append({name, TTSService::kEnglish, QStringLiteral("speechd/en-US/") + name});
    return voices;
}

// Makes that engine on the next turn of the event loop, as a real one comes later than asked.
inline TTSService::EngineMaker listedVoices(QList<SpeechEngine::Voice> voices)
{
    return [voices](QObject* context, SpeechEngine::Ready done) {
        QTimer::singleShot(0, context, [voices, done] { done(std::make_unique<ListedVoicesEngine>(voices), {}); });
    };
}

} // namespace tegu::test
