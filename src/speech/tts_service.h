#pragma once
// Reads answers aloud: with the system voices (Qt TextToSpeech), or through a custom HTTP
// speech service whose audio is cached in the session's "tts" folder and played.
//
// The system voices' engine is made off the main thread, at the first need of it (never for
// the custom service), within a deadline; until it is ready an utterance waits, and when none
// can be made the utterance fails at once. Where the engine cannot be made, a fallback engine
// (flite) speaks: it is made once and kept, and each press while it speaks asks for the engine
// again, which takes over once it can be made (a reading under way then goes on to its end). Each press also asks the sound server for an output
// (off the main thread, within a deadline), so a server that came after the app is found. An
// utterance always ends: it fails at once without an output or without a voice for its
// language, and when the engine has said nothing for longer than the text could take.
//
// Callbacks: a caller stores its callbacks with setHandlers() and then starts speech; the
// start takes them, so each run of speech owns the callbacks it started with. Starting new
// speech, or stop(), first ends the running one as cancelled, so its owner always hears of
// its end. A run that fails calls the failure callback with a short line for the user (the
// completion when there is none). Every callback runs once, on the main thread, after the
// call that started the speech has returned.

#include "speech/audio_player.h"
#include "speech/speech_engine.h"
#include "state/custom_tts_settings.h"

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace tegu {

class AppState;

class TTSService : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void()>;
    using FailureCallback = std::function<void(const QString& line)>;

    struct Voice {
        QString name;
        QString identifier; // "engine/locale/name"
        bool operator==(const Voice&) const = default;
    };

    static inline const QString kChinese = QStringLiteral("zh-CN");
    static inline const QString kEnglish = QStringLiteral("en-US");
    static inline const QString kChineseSample = QStringLiteral("你好，祝您今天过得开心");
    static inline const QString kEnglishSample = QStringLiteral("Hello, I hope you have a good day.");
    // What one answer of the custom service, or one download of its audio, may hold.
    static constexpr qint64 kMaxAudioBytes = qint64(64) * 1024 * 1024;
    static constexpr int kRequestTimeoutMs = 60000;
    // How long the making of an engine may take.
    static constexpr int kEngineDeadlineMs = 5000;
    // How long an engine may say nothing about an utterance: this, and per character the time
    // of the slowest speech.
    static constexpr int kSilenceBaseMs = 5000;
    static constexpr int kSilencePerCharacterMs = 400;
    // How long the sound server may take to say whether it has an output.
    static constexpr int kOutputDeadlineMs = 2000;

    // The lines a failed run of the system voices gives its owner.
    static inline const QString kNoOutputText = QStringLiteral("没有音频输出设备，无法朗读");
    static inline const QString kNoEngineText = QStringLiteral("没有可用的语音引擎，无法朗读");
    static inline const QString kSilentEngineText = QStringLiteral("语音引擎没有回应，朗读已结束");
    static QString noVoiceText(const QString& language);
    static QString engineFailureText(const QString& reason);

    // Makes the system voices' engine: given a context and the call to answer.
    using EngineMaker = std::function<void(QObject* context, SpeechEngine::Ready done)>;

    // engine: "speechd" (speech-dispatcher), a Qt TextToSpeech engine by name ("flite"), or
    // empty for speech-dispatcher with flite as its fallback. players: makes the custom
    // audio's players.
    explicit TTSService(AppState& state, const QString& engine = {}, AudioPlayerFactory players = {},
                        QObject* parent = nullptr);
    TTSService(AppState& state, EngineMaker engine, AudioPlayerFactory players = {}, QObject* parent = nullptr);
    // With a fallback: made when the engine cannot be, and kept for the session.
    TTSService(AppState& state, EngineMaker engine, EngineMaker fallback, AudioPlayerFactory players = {},
               QObject* parent = nullptr);
    ~TTSService() override;

    // The process-wide service on the shared state, made on first use (main thread).
    static TTSService& shared();

    // --- rules --------------------------------------------------------------------------
    // "zh-CN" when the text holds one of the 28 common Chinese characters, else "en-US".
    static QString detectLanguage(const QString& text);
    // The stored rate (0.5 normal) on Qt's scale (0 normal, -1 to 1).
    static double qtRate(double stored);
    // How long an engine may say nothing about this text at this stored rate.
    static int silenceAllowanceMs(const QString& text, double storedRate);
    // A voice list split at "," with empty pieces dropped, each piece trimmed of spaces
    // and tabs (a piece of blanks stays, as an empty name).
    static QStringList splitVoiceList(const QString& list);
    // The voice name for the body, or none.
    static std::optional<QString> chooseCustomVoice(const QString& language, const CustomTTSSettings& service,
                                                    const AppState& state);
    // The template with every "{{text}}" and (with a voice) every "{{voice}}" replaced by
    // the value escaped as the content of a JSON string.
    static QString fillRequestBody(const QString& requestBody, const QString& text, const std::optional<QString>& voice);
    // The value at a dotted path ("output.audio.url", "items.0.url"), or none.
    static std::optional<QJsonValue> extractValue(const QJsonValue& value, const QString& path);

    // --- system voices ------------------------------------------------------------------
    // The engine that speaks (the fallback while the engine cannot be made); none until it is
    // made, or when none can be.
    SpeechEngine* engine() const { return m_engine.get(); }
    // The voice lists start the making of the engine, and its listing of voices, and are
    // empty until they are ready (voicesChanged() then); a language without voices is a
    // normal state. A look at them does not ask again after a failure, nor for the engine
    // while its fallback speaks.
    QList<Voice> availableChineseVoices();
    QList<Voice> availableEnglishVoices();
    QList<Voice> availableVoices(const QString& language);
    // The lists are about to be shown anew (the audio page opens): the engine is asked for
    // again as a press asks for it, so that lists of a fallback, or none, give way to the
    // engine's once it can be made.
    void refreshVoices() { ensureEngine(true); }
    // The engine is being made or lists its voices: the lists are not known yet.
    bool loadingVoices() const { return m_engineLoading || (m_engine && m_engine->listingVoices()); }
    // The voice an utterance of that language speaks with now (the stored one when the engine
    // has it, else the language's first); none before the engine is ready, or when the
    // language has no voice.
    std::optional<Voice> spokenVoice(const QString& language) const;

    // --- speaking -----------------------------------------------------------------------
    // Stored here and taken by the next start.
    void setHandlers(Callback completion, Callback cancellation, FailureCallback failure = {});
    void speak(const QString& text);
    void testVoice(const QString& language);
    // The synthesizer speaks, custom audio is being fetched or plays.
    bool isActive() const;
    void stop();

    // --- custom service -----------------------------------------------------------------
    void speakWithCustomService(const QString& text, const QString& messageId, const QString& sessionId);
    // The folder under which the session's "tts" folder lies.
    static QString audioCacheDirectory(const QString& sessionId);
    // The cached file of this message, text and service.
    static QString audioCachePath(const QString& sessionId, const QString& messageId, const QString& text,
                                  const QUuid& serviceId);

signals:
    void activeChanged();
    void voicesChanged();

private:
    struct Run {
        quint64 id = 0;
        Callback completion;
        Callback cancellation;
        FailureCallback failure;
    };
    struct Utterance {
        QString text;
        QString language;
    };
    struct Fetch; // one request of the custom service and its cache file

    // Starts making the engine unless it is there or under way; after a failure, or while
    // the fallback speaks, only when retry is set (a press speaks again, a look at the voice
    // lists does not).
    void ensureEngine(bool retry);
    void onEngine(std::unique_ptr<SpeechEngine> engine, const QString& error);
    void onFallback(std::unique_ptr<SpeechEngine> engine, const QString& error);
    // Makes that engine the one that speaks.
    void adopt(std::unique_ptr<SpeechEngine> engine, bool fallback);
    // The making is over without an engine.
    void noEngine(const QString& error);
    void dropEngine();
    // The fallback's reading is over: it is kept as the spare, or let go when it cannot speak.
    void retireReadingFallback();
    // The engine the current utterance speaks with.
    SpeechEngine* speakingEngine() const { return m_readingFallback ? m_readingFallback.get() : m_engine.get(); }
    // Takes the stored callbacks for a new run, ending the running one as cancelled.
    quint64 beginRun();
    // Ends the run: cancelled, failed with a line for its owner, or finished.
    void endRun(quint64 id, bool cancelled, const QString& failure = {});
    bool owns(quint64 id) const { return m_run && m_run->id == id; }

    void start(const Utterance& utterance);
    // Asks the sound server for an output for the current run.
    void probeOutput();
    // Hands the waiting utterance to the engine once both it and an output are there.
    void sayWhenReady();
    void say();
    void endSpeech(bool cancelled, const QString& failure = {});
    void onSilence();

    const CustomTTSSettings* chooseService() const;
    void send(std::shared_ptr<Fetch> fetch, const QString& body);
    void handleCustomTTSResponse(std::shared_ptr<Fetch> fetch, QNetworkReply* reply);
    void downloadAudio(std::shared_ptr<Fetch> fetch, const QUrl& address);
    void saveAudio(std::shared_ptr<Fetch> fetch, const QByteArray& bytes);
    // Plays a file; fresh audio (a temporary file) goes into the cache once it loads.
    void playAudioFile(quint64 run, const QString& file, const QString& cacheFile);
    void dropPlayer();
    void fail(quint64 run, const QString& line);
    // Caps the body and the whole exchange; the reply is deleted by the caller.
    QNetworkReply* watch(QNetworkReply* reply);

    AppState& m_state;
    EngineMaker m_makeEngine;
    EngineMaker m_makeFallback;
    std::unique_ptr<SpeechEngine> m_engine;
    bool m_onFallback = false; // m_engine is the fallback
    std::unique_ptr<SpeechEngine> m_spareFallback; // kept, silent, while the engine speaks
    // The fallback that still reads the utterance it had when the engine came; spare once it ends.
    std::unique_ptr<SpeechEngine> m_readingFallback;
    bool m_engineLoading = false;
    bool m_engineFailed = false;
    QString m_engineFailure; // why, when it says more than that there is none
    QTimer m_silence;
    AudioPlayerFactory m_players;
    std::unique_ptr<AudioPlayer> m_player;
    quint64 m_playerRun = 0;
    bool m_playerLoaded = false; // the current player's file is known to play
    QNetworkAccessManager* m_network;

    Callback m_completionHandler;
    Callback m_cancellationHandler;
    FailureCallback m_failureHandler;
    std::optional<Run> m_run;
    quint64 m_nextRun = 0;
    quint64 m_speechRun = 0; // the run the system voices speak for
    std::optional<Utterance> m_waiting; // its utterance, until the engine has it
    quint64 m_outputRun = 0; // the run for which the sound server offered an output
    quint64 m_fetchRun = 0; // the run whose request or download is under way
};

} // namespace tegu
