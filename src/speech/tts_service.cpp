#include "speech/tts_service.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "speech/audio_output_probe.h"
#include "state/app_state.h"

#include <QNetworkAccessManager>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[TTSService] ");

// The characters whose presence makes a text Chinese, in the order they are tried.
const QStringList& commonChineseCharacters()
{
    static const QStringList table = {
        QStringLiteral("的"), QStringLiteral("一"), QStringLiteral("是"), QStringLiteral("在"), QStringLiteral("我"),
        QStringLiteral("不"), QStringLiteral("了"), QStringLiteral("有"), QStringLiteral("和"), QStringLiteral("人"),
        QStringLiteral("这"), QStringLiteral("中"), QStringLiteral("大"), QStringLiteral("为"), QStringLiteral("上"),
        QStringLiteral("个"), QStringLiteral("国"), QStringLiteral("以"), QStringLiteral("要"), QStringLiteral("地"),
        QStringLiteral("你"), QStringLiteral("他"), QStringLiteral("时"), QStringLiteral("用"), QStringLiteral("生"),
        QStringLiteral("来"), QStringLiteral("们"), QStringLiteral("到"),
    };
    return table;
}

// The real engine of that name, within the deadline of a window that must not wait.
TTSService::EngineMaker engineNamed(const QString& name)
{
    return [name](QObject* context, SpeechEngine::Ready done) {
        SpeechEngine::make(name, TTSService::kEngineDeadlineMs, context, std::move(done));
    };
}
} // namespace

TTSService::TTSService(AppState& state, const QString& engine, AudioPlayerFactory players, QObject* parent)
    : TTSService(state, engineNamed(engine.isEmpty() ? QStringLiteral("speechd") : engine),
                 engine.isEmpty() ? engineNamed({}) : EngineMaker(), std::move(players), parent)
{
}

TTSService::TTSService(AppState& state, EngineMaker engine, AudioPlayerFactory players, QObject* parent)
    : TTSService(state, std::move(engine), EngineMaker(), std::move(players), parent)
{
}

TTSService::TTSService(AppState& state, EngineMaker engine, EngineMaker fallback, AudioPlayerFactory players,
                       QObject* parent)
    : QObject(parent), m_state(state), m_makeEngine(std::move(engine)), m_makeFallback(std::move(fallback)),
      m_players(players ? std::move(players) : MediaAudioPlayer::factory()), m_network(new QNetworkAccessManager(this))
{
    m_silence.setSingleShot(true);
    connect(&m_silence, &QTimer::timeout, this, &TTSService::onSilence);
}

TTSService::~TTSService() = default;

TTSService& TTSService::shared()
{
    static TTSService* service = new TTSService(AppState::shared());
    return *service;
}

// --- the engine -----------------------------------------------------------------------------

void TTSService::ensureEngine(bool retry)
{
    if (m_engineLoading || (m_engine && !m_onFallback))
        return;
    if (!retry && (m_engine || m_engineFailed))
        return;
    m_engineLoading = true;
    m_makeEngine(this, [this](std::unique_ptr<SpeechEngine> engine, const QString& error) {
        onEngine(std::move(engine), error);
    });
}

void TTSService::onEngine(std::unique_ptr<SpeechEngine> engine, const QString& error)
{
    if (engine) {
        m_engineLoading = false;
        // The fallback is kept, silent, for a time the engine cannot be made again. One that
        // reads (the lists asked for the engine) reads on to its end, and the engine takes the
        // next utterance.
        if (m_engine && m_speechRun && !m_waiting && owns(m_speechRun)) {
            m_readingFallback = std::move(m_engine);
        } else if (m_engine) {
            m_engine->disconnect(this);
            m_engine->stop();
            m_spareFallback = std::move(m_engine);
        }
        adopt(std::move(engine), false);
        return;
    }
    const bool fallBack = m_engine || m_spareFallback || m_makeFallback;
    logLine(kTag + (fallBack ? QStringLiteral("语音引擎不可用，改用后备引擎: ") : QStringLiteral("没有可用的语音引擎: "))
            + escapedForLog(error));
    if (m_engine) {
        // The fallback speaks on.
        m_engineLoading = false;
        sayWhenReady();
        return;
    }
    if (m_spareFallback) {
        m_engineLoading = false;
        adopt(std::move(m_spareFallback), true);
        return;
    }
    if (m_makeFallback) {
        m_makeFallback(this, [this](std::unique_ptr<SpeechEngine> fallback, const QString& reason) {
            onFallback(std::move(fallback), reason);
        });
        return;
    }
    noEngine(error);
}

void TTSService::onFallback(std::unique_ptr<SpeechEngine> engine, const QString& error)
{
    if (!engine) {
        logLine(kTag + QStringLiteral("没有可用的后备语音引擎: ") + escapedForLog(error));
        noEngine(error);
        return;
    }
    m_engineLoading = false;
    adopt(std::move(engine), true);
}

void TTSService::noEngine(const QString& error)
{
    m_engineLoading = false;
    m_engineFailed = true;
    // A helper that cannot start is named: the user can mend that; other causes are logged.
    m_engineFailure = error == SpeechEngine::kHelperFailedText ? error : QString();
    // The lists are known now: empty.
    emit voicesChanged();
    sayWhenReady();
}

void TTSService::adopt(std::unique_ptr<SpeechEngine> engine, bool fallback)
{
    m_engineFailed = false;
    m_engine = std::move(engine);
    m_onFallback = fallback;
    SpeechEngine* e = m_engine.get();
    connect(e, &SpeechEngine::started, this, [this] {
        // The sound began: the allowance counts again from here.
        if (m_speechRun)
            m_silence.start();
    });
    connect(e, &SpeechEngine::finished, this, [this] { endSpeech(false); });
    connect(e, &SpeechEngine::cancelled, this, [this] { endSpeech(true); });
    connect(e, &SpeechEngine::failed, this, [this, e](const QString& reason) {
        logLine(kTag + QStringLiteral("语音合成失败: ") + escapedForLog(reason));
        // An engine that can no longer speak is made again at the next press.
        if (e == m_engine.get() && !e->usable())
            dropEngine();
        endSpeech(false, engineFailureText(reason));
    });
    connect(e, &SpeechEngine::voicesChanged, this, &TTSService::voicesChanged);
    emit voicesChanged();
    sayWhenReady();
}

void TTSService::retireReadingFallback()
{
    if (!m_readingFallback)
        return;
    std::unique_ptr<SpeechEngine> fallback = std::move(m_readingFallback);
    fallback->disconnect(this);
    fallback->stop();
    // Let go once the report that brought the end has returned.
    if (fallback->usable() && !m_spareFallback)
        m_spareFallback = std::move(fallback);
    else
        fallback.release()->deleteLater();
}

void TTSService::dropEngine()
{
    if (!m_engine)
        return;
    m_engine->disconnect(this);
    m_engine->stop();
    // Let go once the report that brought the end has returned.
    m_engine.release()->deleteLater();
    m_onFallback = false;
    m_engineFailed = false;
    emit voicesChanged();
}

// --- rules ----------------------------------------------------------------------------------

QString TTSService::detectLanguage(const QString& text)
{
    for (const QString& c : commonChineseCharacters())
        if (text.contains(c))
            return kChinese;
    return kEnglish;
}

QString TTSService::noVoiceText(const QString& language)
{
    return language == kChinese ? QStringLiteral("没有可用的中文音色，无法朗读")
                                : QStringLiteral("没有可用的英文音色，无法朗读");
}

QString TTSService::engineFailureText(const QString& reason) { return QStringLiteral("朗读失败：") + reason; }

double TTSService::qtRate(double stored) { return std::clamp((stored - 0.5) * 2.0, -1.0, 1.0); }

int TTSService::silenceAllowanceMs(const QString& text, double storedRate)
{
    // The slider's slowest speed (0.1 against 0.5) makes speech about five times as long.
    const double slowness = 0.5 / std::clamp(storedRate, 0.1, 2.0);
    const double ms = kSilenceBaseMs + double(text.size()) * kSilencePerCharacterMs * std::max(1.0, slowness);
    return int(std::min(ms, double(std::numeric_limits<int>::max())));
}

// --- voices ---------------------------------------------------------------------------------

QList<TTSService::Voice> TTSService::availableChineseVoices() { return availableVoices(kChinese); }
QList<TTSService::Voice> TTSService::availableEnglishVoices() { return availableVoices(kEnglish); }

QList<TTSService::Voice> TTSService::availableVoices(const QString& language)
{
    ensureEngine(false);
    QList<Voice> out;
    if (m_engine) {
        m_engine->listVoices();
        for (const SpeechEngine::Voice& v : m_engine->voices())
            if (v.language == language)
                out.append({v.name, v.identifier});
    }
    return out;
}

std::optional<TTSService::Voice> TTSService::spokenVoice(const QString& language) const
{
    if (!m_engine)
        return std::nullopt;
    SpeechEngine::Utterance u;
    u.language = language;
    u.voiceIdentifier = language == kChinese ? m_state.cnVoiceIdentifier() : m_state.enVoiceIdentifier();
    const std::optional<SpeechEngine::Voice> voice = m_engine->chooseVoice(u);
    return voice ? std::optional<Voice>(Voice{voice->name, voice->identifier}) : std::nullopt;
}

// --- runs -----------------------------------------------------------------------------------

void TTSService::setHandlers(Callback completion, Callback cancellation, FailureCallback failure)
{
    m_completionHandler = std::move(completion);
    m_cancellationHandler = std::move(cancellation);
    m_failureHandler = std::move(failure);
}

quint64 TTSService::beginRun()
{
    if (m_run)
        endRun(m_run->id, true);
    m_run = Run{++m_nextRun, m_completionHandler, m_cancellationHandler, m_failureHandler};
    return m_run->id;
}

void TTSService::endRun(quint64 id, bool cancelled, const QString& failure)
{
    if (!owns(id))
        return;
    Callback callback = cancelled ? m_run->cancellation : m_run->completion;
    if (!cancelled && !failure.isEmpty() && m_run->failure)
        callback = [report = m_run->failure, failure] { report(failure); };
    m_run.reset();
    if (callback)
        postToMain(this, std::move(callback));
    emit activeChanged();
}

bool TTSService::isActive() const
{
    return owns(m_speechRun) || (m_player && m_player->isPlaying()) || owns(m_fetchRun) || owns(m_playerRun);
}

void TTSService::stop()
{
    if (m_speechRun) {
        m_speechRun = 0;
        m_waiting.reset();
        m_silence.stop();
        if (m_engine)
            m_engine->stop();
        retireReadingFallback();
    }
    if (m_player && m_player->isPlaying())
        dropPlayer();
    if (m_run)
        endRun(m_run->id, true);
}

// --- system voices --------------------------------------------------------------------------

void TTSService::speak(const QString& text) { start({text, detectLanguage(text)}); }

void TTSService::testVoice(const QString& language)
{
    const bool chinese = language == kChinese;
    start({chinese ? kChineseSample : kEnglishSample, chinese ? kChinese : kEnglish});
}

void TTSService::start(const Utterance& utterance)
{
    // The running utterance ends as cancelled, and the engine drops it at once: its late end
    // must not end this one while the sound server is asked.
    m_speechRun = beginRun();
    m_waiting = utterance;
    m_silence.stop();
    if (m_engine)
        m_engine->stop();
    retireReadingFallback();
    if (utterance.text.trimmed().isEmpty()) {
        endSpeech(false);
        return;
    }
    // The engine and the sound server's answer are awaited together.
    ensureEngine(true);
    probeOutput();
    emit activeChanged();
}

void TTSService::probeOutput()
{
    const quint64 run = m_speechRun;
    probeAudioOutput(kOutputDeadlineMs, this, [this, run](bool found) {
        if (run != m_speechRun || !m_waiting)
            return;
        // Without an output the engine would never report an end (speech-dispatcher waits for
        // ever): the utterance fails at once.
        if (!found) {
            logLine(kTag + kNoOutputText);
            endSpeech(false, kNoOutputText);
            return;
        }
        m_outputRun = run;
        sayWhenReady();
    });
}

void TTSService::sayWhenReady()
{
    // The fallback in hand does not speak while the engine is asked for again.
    if (!m_waiting || m_engineLoading || m_outputRun != m_speechRun || !owns(m_speechRun))
        return;
    if (m_engine)
        say();
    else if (m_engineFailed)
        endSpeech(false, m_engineFailure.isEmpty() ? kNoEngineText : m_engineFailure);
}

void TTSService::say()
{
    const Utterance utterance = *std::exchange(m_waiting, std::nullopt);
    const bool chinese = utterance.language == kChinese;
    const double rate = chinese ? m_state.cnSpeechRate() : m_state.enSpeechRate();
    SpeechEngine::Utterance u;
    u.text = utterance.text;
    u.language = utterance.language;
    u.voiceIdentifier = chinese ? m_state.cnVoiceIdentifier() : m_state.enVoiceIdentifier();
    u.rate = qtRate(rate);
    u.volume = std::clamp(chinese ? m_state.cnSpeechVolume() : m_state.enSpeechVolume(), 0.0, 1.0);
    // An engine that reads with its own voices only would read the text with another
    // language's voice, or not at all.
    if (!m_engine->chooseVoice(u) && !m_engine->choosesVoiceByLanguage()) {
        logLine(kTag + noVoiceText(utterance.language));
        endSpeech(false, noVoiceText(utterance.language));
        return;
    }
    m_silence.setInterval(silenceAllowanceMs(utterance.text, rate));
    m_silence.start();
    m_engine->say(u);
}

void TTSService::endSpeech(bool cancelled, const QString& failure)
{
    m_silence.stop();
    m_waiting.reset();
    retireReadingFallback();
    endRun(std::exchange(m_speechRun, 0), cancelled, failure);
}

void TTSService::onSilence()
{
    if (!m_speechRun)
        return;
    logLine(kTag + QStringLiteral("语音引擎 %1 秒没有回应，朗读已结束").arg(m_silence.interval() / 1000));
    // An engine that went silent is not trusted with the next utterance: it is made again.
    // A fallback left reading when the engine came is the silent one: the engine stays.
    if (m_readingFallback) {
        std::unique_ptr<SpeechEngine> silent = std::move(m_readingFallback);
        silent->disconnect(this);
        silent->stop();
        silent.release()->deleteLater();
    } else {
        dropEngine();
    }
    endSpeech(false, kSilentEngineText);
}

} // namespace tegu
