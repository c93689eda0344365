#pragma once
// Reads answers aloud: with the system voices (Qt TextToSpeech), or through a custom HTTP
// speech service whose audio is cached in the session's "tts" folder and played.
//
// Callbacks: a caller stores its two callbacks with setHandlers() and then starts speech;
// the start takes them, so each run of speech owns the callbacks it started with. Starting
// new speech, or stop(), first ends the running one as cancelled, so its owner always
// hears of its end. Every callback runs once, on the main thread, after the call that
// started the speech has returned.

#include "speech/audio_player.h"
#include "state/custom_tts_settings.h"

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVoice>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QTextToSpeech;

namespace tegu {

class AppState;

class TTSService : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void()>;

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

    // engine: a Qt TextToSpeech engine by name; empty picks speech-dispatcher when it
    // answers, else the first engine that does. players: makes the custom audio's players.
    explicit TTSService(AppState& state, const QString& engine = {}, AudioPlayerFactory players = {},
                        QObject* parent = nullptr);
    ~TTSService() override;

    // The process-wide service on the shared state, made on first use (main thread).
    static TTSService& shared();

    // --- rules --------------------------------------------------------------------------
    // "zh-CN" when the text holds one of the 28 common Chinese characters, else "en-US".
    static QString detectLanguage(const QString& text);
    // The stored rate (0.5 normal) on Qt's scale (0 normal, -1 to 1).
    static double qtRate(double stored);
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
    QString engineName() const { return m_engineName; }
    // The engine that speaks; none when no engine answers.
    QTextToSpeech* synthesizer() const { return m_synth; }
    QList<Voice> availableChineseVoices();
    QList<Voice> availableEnglishVoices();
    // The engine's voices of "zh-CN" or "en-US", listed when the service was made; empty
    // when the language has none (a normal state).
    QList<Voice> availableVoices(const QString& language);

    // --- speaking -----------------------------------------------------------------------
    // Stored here and taken by the next start.
    void setHandlers(Callback completion, Callback cancellation);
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

private:
    struct Run {
        quint64 id = 0;
        Callback completion;
        Callback cancellation;
    };
    struct Utterance {
        QString text;
        QString language;
    };
    struct Fetch; // one request of the custom service and its cache file

    void createEngine(const QString& engine);
    void listVoices();
    // Takes the stored callbacks for a new run, ending the running one as cancelled.
    quint64 beginRun();
    void endRun(quint64 id, bool cancelled);
    bool owns(quint64 id) const { return m_run && m_run->id == id; }

    void start(const Utterance& utterance);
    void say(const Utterance& utterance);
    void stopSynthesizer();
    void applyVoice(const QString& language);
    bool useVoice(const QString& identifier);
    bool useLanguageVoice(const QString& language);
    void onSynthStateChanged();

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
    QString m_engineName;
    QTextToSpeech* m_synth = nullptr;
    QHash<QString, QList<Voice>> m_voices; // by language, as the engine lists them
    QLocale m_defaultLocale;
    QVoice m_defaultVoice;
    AudioPlayerFactory m_players;
    std::unique_ptr<AudioPlayer> m_player;
    quint64 m_playerRun = 0;
    bool m_playerLoaded = false; // the current player's file is known to play
    QNetworkAccessManager* m_network;

    Callback m_completionHandler;
    Callback m_cancellationHandler;
    std::optional<Run> m_run;
    quint64 m_nextRun = 0;
    quint64 m_synthRun = 0;
    bool m_synthStopped = false;
    bool m_synthSpoke = false; // the engine said "speaking" for the current utterance
    bool m_synthStopPending = false; // stop the current utterance as soon as it speaks
    std::optional<std::pair<quint64, Utterance>> m_queued;
    quint64 m_fetchRun = 0; // the run whose request or download is under way
};

} // namespace tegu
