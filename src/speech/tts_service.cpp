#include "speech/tts_service.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/app_state.h"

#include <QNetworkAccessManager>
#include <QTextToSpeech>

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

// "zh_CN" as the language codes are written, "zh-CN".
QString localeCode(const QLocale& locale) { return locale.name().replace(QLatin1Char('_'), QLatin1Char('-')); }

QString voiceIdentifier(const QString& engine, const QLocale& locale, const QString& name)
{
    return engine + QLatin1Char('/') + localeCode(locale) + QLatin1Char('/') + name;
}
} // namespace

TTSService::TTSService(AppState& state, const QString& engine, AudioPlayerFactory players, QObject* parent)
    : QObject(parent), m_state(state), m_players(players ? std::move(players) : MediaAudioPlayer::factory()),
      m_network(new QNetworkAccessManager(this))
{
    createEngine(engine);
}

TTSService::~TTSService()
{
    // Qt's flite engine synthesises on a thread of its own, which can still be inside the
    // synthesizer after the engine has reported an end or an error; deleting the engine then
    // races that thread (a crash in its audio output at quit). It is left to the process's end.
    if (m_synth && m_engineName == QStringLiteral("flite"))
        m_synth->setParent(nullptr);
}

TTSService& TTSService::shared()
{
    static TTSService* service = new TTSService(AppState::shared());
    return *service;
}

void TTSService::createEngine(const QString& engine)
{
    QStringList candidates;
    if (!engine.isEmpty()) {
        candidates << engine;
    } else {
        // speech-dispatcher carries the Chinese voices; the others are tried after it.
        const QStringList engines = QTextToSpeech::availableEngines();
        if (engines.contains(QStringLiteral("speechd")))
            candidates << QStringLiteral("speechd");
        for (const QString& e : engines)
            if (!candidates.contains(e))
                candidates << e;
    }
    for (const QString& name : candidates) {
        auto* synth = new QTextToSpeech(name, this);
        if (synth->state() != QTextToSpeech::Error) {
            m_synth = synth;
            m_engineName = name;
            break;
        }
        delete synth;
    }
    if (!m_synth) {
        logLine(kTag + QStringLiteral("没有可用的语音引擎"));
        return;
    }
    m_defaultLocale = m_synth->locale();
    m_defaultVoice = m_synth->voice();
    listVoices();
    connect(m_synth, &QTextToSpeech::stateChanged, this, &TTSService::onSynthStateChanged);
}

// --- rules ----------------------------------------------------------------------------------

QString TTSService::detectLanguage(const QString& text)
{
    for (const QString& c : commonChineseCharacters())
        if (text.contains(c))
            return kChinese;
    return kEnglish;
}

double TTSService::qtRate(double stored) { return std::clamp((stored - 0.5) * 2.0, -1.0, 1.0); }

// --- voices ---------------------------------------------------------------------------------

QList<TTSService::Voice> TTSService::availableChineseVoices() { return availableVoices(kChinese); }
QList<TTSService::Voice> TTSService::availableEnglishVoices() { return availableVoices(kEnglish); }

QList<TTSService::Voice> TTSService::availableVoices(const QString& language)
{
    return m_voices.value(language);
}

void TTSService::listVoices()
{
    // Listing moves the engine's locale; it is done once, before anything is spoken (a
    // second engine instance is no way out: flite's voices are shared between instances).
    for (const QLocale& locale : m_synth->availableLocales()) {
        const QString code = localeCode(locale);
        if (code != kChinese && code != kEnglish)
            continue;
        m_synth->setLocale(locale);
        for (const QVoice& v : m_synth->availableVoices())
            m_voices[code].append({v.name(), voiceIdentifier(m_engineName, locale, v.name())});
    }
    m_synth->setLocale(m_defaultLocale);
    m_synth->setVoice(m_defaultVoice);
}

// --- runs -----------------------------------------------------------------------------------

void TTSService::setHandlers(Callback completion, Callback cancellation)
{
    m_completionHandler = std::move(completion);
    m_cancellationHandler = std::move(cancellation);
}

quint64 TTSService::beginRun()
{
    if (m_run)
        endRun(m_run->id, true);
    m_run = Run{++m_nextRun, m_completionHandler, m_cancellationHandler};
    return m_run->id;
}

void TTSService::endRun(quint64 id, bool cancelled)
{
    if (!owns(id))
        return;
    Callback callback = cancelled ? m_run->cancellation : m_run->completion;
    m_run.reset();
    if (callback)
        postToMain(this, std::move(callback));
    emit activeChanged();
}

bool TTSService::isActive() const
{
    // An utterance counts until the engine is done with it, also while it is being stopped.
    const bool speaking = m_synth && m_synth->state() == QTextToSpeech::Speaking;
    return speaking || m_synthRun || m_queued || (m_player && m_player->isPlaying()) || owns(m_fetchRun) || owns(m_playerRun);
}

void TTSService::stop()
{
    m_queued.reset();
    stopSynthesizer();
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
    const quint64 run = beginRun();
    if (m_synthRun) {
        // The old utterance ends as cancelled; the new one starts once the engine is ready.
        m_queued = std::make_pair(run, utterance);
        stopSynthesizer();
        return;
    }
    m_synthRun = run;
    say(utterance);
}

void TTSService::stopSynthesizer()
{
    if (!m_synthRun)
        return;
    m_synthStopped = true;
    // Stopping flite before it speaks can break its audio output; it is stopped as it starts.
    if (m_synth->state() == QTextToSpeech::Speaking)
        m_synth->stop();
    else
        m_synthStopPending = true;
}

void TTSService::say(const Utterance& utterance)
{
    if (!m_synth || utterance.text.trimmed().isEmpty()) {
        if (!m_synth)
            logLine(kTag + QStringLiteral("语音引擎不可用"));
        endRun(std::exchange(m_synthRun, 0), false);
        return;
    }
    const bool chinese = utterance.language == kChinese;
    applyVoice(utterance.language);
    m_synth->setRate(qtRate(chinese ? m_state.cnSpeechRate() : m_state.enSpeechRate()));
    m_synth->setVolume(std::clamp(chinese ? m_state.cnSpeechVolume() : m_state.enSpeechVolume(), 0.0, 1.0));
    m_synth->setPitch(0.0);
    m_synthStopped = false;
    m_synthSpoke = false;
    m_synthStopPending = false;
    m_synth->say(utterance.text);
    emit activeChanged();
}

void TTSService::applyVoice(const QString& language)
{
    const QString stored = language == kChinese ? m_state.cnVoiceIdentifier() : m_state.enVoiceIdentifier();
    if (useVoice(stored) || useLanguageVoice(language))
        return;
    // No voice for the language: the engine's own default.
    m_synth->setLocale(m_defaultLocale);
    m_synth->setVoice(m_defaultVoice);
}

bool TTSService::useVoice(const QString& identifier)
{
    const QStringList parts = identifier.split(QLatin1Char('/'));
    if (parts.size() < 3 || parts.first() != m_engineName)
        return false;
    const QString name = parts.mid(2).join(QLatin1Char('/'));
    for (const QLocale& locale : m_synth->availableLocales()) {
        if (localeCode(locale) != parts.at(1))
            continue;
        m_synth->setLocale(locale);
        for (const QVoice& v : m_synth->availableVoices())
            if (v.name() == name) {
                m_synth->setVoice(v);
                return true;
            }
    }
    return false;
}

bool TTSService::useLanguageVoice(const QString& language)
{
    for (const QLocale& locale : m_synth->availableLocales()) {
        if (localeCode(locale) != language)
            continue;
        m_synth->setLocale(locale);
        const QList<QVoice> voices = m_synth->availableVoices();
        if (!voices.isEmpty()) {
            m_synth->setVoice(voices.first());
            return true;
        }
    }
    return false;
}

void TTSService::onSynthStateChanged()
{
    const QTextToSpeech::State state = m_synth->state();
    if (state == QTextToSpeech::Speaking) {
        m_synthSpoke = true;
        if (std::exchange(m_synthStopPending, false)) {
            m_synth->stop();
            return;
        }
    }
    // A "ready" before any speech is the engine leaving an earlier error, not an end.
    if (state == QTextToSpeech::Speaking || state == QTextToSpeech::Paused
        || (state == QTextToSpeech::Ready && !m_synthSpoke))
        return;
    m_synthSpoke = false;
    // Qt says only "ready" after speaking: whether it was stopped tells cancelled from finished.
    if (state == QTextToSpeech::Error)
        logLine(kTag + QStringLiteral("语音合成失败"));
    const quint64 ended = std::exchange(m_synthRun, 0);
    endRun(ended, m_synthStopped && state != QTextToSpeech::Error);
    m_synthStopped = false;
    if (m_queued) {
        auto [run, utterance] = *std::exchange(m_queued, std::nullopt);
        m_synthRun = run;
        say(utterance);
    } else {
        emit activeChanged();
    }
}

} // namespace tegu
