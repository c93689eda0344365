#include "speech/speech_engine.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/speech_dispatcher.h"
#include "speech/audio_output_probe.h"

#include <QLocale>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QPointer>
#include <QTextToSpeech>
#include <QThread>
#include <QTimer>
#include <QVoice>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[TTSService] ");
const QString kChinese = QStringLiteral("zh-CN");
const QString kEnglish = QStringLiteral("en-US");
const QString kDispatcher = QStringLiteral("speechd");

QString voiceIdentifier(const QString& engine, const QString& language, const QString& name)
{
    return engine + QLatin1Char('/') + language + QLatin1Char('/') + name;
}

// "zh_CN" as the language codes are written, "zh-CN".
QString localeCode(const QLocale& locale) { return locale.name().replace(QLatin1Char('_'), QLatin1Char('-')); }

// The daemon's language of a voice as the service's: Mandarin voices ("cmn", "zh", "zh-CN",
// "cmn-latn-pinyin") are Chinese, American English ones English; none for the others.
QString dispatcherLanguage(const QString& language)
{
    const QString code = language.toLower();
    auto family = [&](const char* prefix) {
        const QString p = QLatin1String(prefix);
        return code == p || code.startsWith(p + QLatin1Char('-'));
    };
    if (family("cmn") || code == QLatin1String("zh") || family("zh-cn") || code.startsWith(QLatin1String("zh-hans")))
        return kChinese;
    if (family("en-us"))
        return kEnglish;
    return {};
}

// The device list's first reading connects to the sound server: Qt's engines read it, and it
// is read here first, off the main thread.
void warmAudioOutputs() { QMediaDevices::audioOutputs(); }

// --- speech-dispatcher ----------------------------------------------------------------------

// The daemon's voices as the service names them, kept between connections: a new connection
// starts with the last list, and a list shown lists them again once per connection.
QList<SpeechEngine::Voice>& keptDispatcherVoices()
{
    static QList<SpeechEngine::Voice> voices;
    return voices;
}

// How long the daemon may take to list its voices: seconds for espeak-ng's thousands on a
// loaded machine, and nothing waits for it but the list shown.
constexpr int kVoiceListDeadlineMs = 30000;

class DispatcherEngine : public SpeechEngine {
public:
    explicit DispatcherEngine(std::unique_ptr<SpeechDispatcher> client) : m_client(std::move(client))
    {
        m_voices = keptDispatcherVoices();
        connect(m_client.get(), &SpeechDispatcher::started, this, [this] {
            setSpeaking(true);
            emit started();
        });
        connect(m_client.get(), &SpeechDispatcher::finished, this, [this] { end(&SpeechEngine::finished); });
        connect(m_client.get(), &SpeechDispatcher::cancelled, this, [this] { end(&SpeechEngine::cancelled); });
        connect(m_client.get(), &SpeechDispatcher::failed, this, [this](const QString& reason) {
            setSpeaking(false);
            emit failed(reason);
        });
    }
    ~DispatcherEngine() override { m_client.reset(); }

    void listVoices() override
    {
        if (m_listing || m_listed)
            return;
        m_listing = true;
        SpeechDispatcher::listVoices(kVoiceListDeadlineMs, this,
                                     [this](const QList<SpeechDispatcher::Voice>& listed, const QString& error) {
                                         m_listing = false;
                                         // Once per connection, also when it failed: the list
                                         // shown asks again at the next connection.
                                         m_listed = true;
                                         if (!error.isEmpty())
                                             logLine(kTag + QStringLiteral("speech-dispatcher 的音色列表: ")
                                                     + escapedForLog(error));
                                         else
                                             keptDispatcherVoices() = m_voices = serviceVoices(listed);
                                         emit voicesChanged();
                                     });
    }
    bool listingVoices() const override { return m_listing; }

    std::optional<Voice> chooseVoice(const Utterance& utterance) const override
    {
        if (std::optional<Voice> voice = SpeechEngine::chooseVoice(utterance))
            return voice;
        // Before the list is known, a stored voice of the daemon in the text's language is
        // asked for by its name; the daemon finds one for the language otherwise.
        const QString prefix = voiceIdentifier(kDispatcher, utterance.language, QString());
        if (m_voices.isEmpty() && utterance.voiceIdentifier.startsWith(prefix)
            && utterance.voiceIdentifier.size() > prefix.size())
            return Voice{utterance.voiceIdentifier.mid(prefix.size()), utterance.language, utterance.voiceIdentifier};
        return std::nullopt;
    }

    QString name() const override { return kDispatcher; }
    bool usable() const override { return m_client->state() != SpeechDispatcher::State::Failed; }
    bool choosesVoiceByLanguage() const override { return true; }

    void say(const Utterance& utterance) override
    {
        const std::optional<Voice> voice = chooseVoice(utterance);
        m_applied = {voice ? voice->name : QString(), utterance.rate, utterance.volume, 0.0};
        setSpeaking(false);
        // The daemon's scales run from -100 to 100, its normal rate at 0 and full volume at 100.
        m_client->say(utterance.text, utterance.language == kChinese ? QStringLiteral("zh") : QStringLiteral("en"),
                      voice ? voice->name : QString(), qRound(utterance.rate * 100),
                      qRound(utterance.volume * 200 - 100));
    }
    void stop() override
    {
        setSpeaking(false);
        m_client->stop();
    }

private:
    static QList<Voice> serviceVoices(const QList<SpeechDispatcher::Voice>& listed)
    {
        QList<Voice> voices;
        for (const SpeechDispatcher::Voice& v : listed)
            if (const QString language = dispatcherLanguage(v.language); !language.isEmpty())
                voices.append({v.name, language, voiceIdentifier(kDispatcher, language, v.name)});
        return voices;
    }
    void end(void (SpeechEngine::*report)())
    {
        setSpeaking(false);
        emit(this->*report)();
    }

    std::unique_ptr<SpeechDispatcher> m_client;
    bool m_listing = false;
    bool m_listed = false;
};

// --- Qt's engines ---------------------------------------------------------------------------

// The synthesizer and its rules, on the engine's own thread. Qt's flite engine needs care:
// stopping it before it speaks can break its audio output, so it is stopped as it starts, and
// the next utterance waits until the engine is done with the previous one.
struct QtSynth {
    QTextToSpeech* synth = nullptr;
    QString engine;
    QLocale defaultLocale;
    QVoice defaultVoice;
    quint64 current = 0; // the utterance in the engine, 0 when none
    bool stopped = false;
    bool spoke = false;
    bool stopPending = false;
    std::optional<std::pair<quint64, std::pair<SpeechEngine::Utterance, std::optional<SpeechEngine::Voice>>>> queued;
    // Hands a report (utterance, kind, reason) to the main thread.
    std::function<void(quint64, int, QString)> report;
    std::function<void(SpeechEngine::Applied)> reportApplied;

    enum Kind { Started, Finished, Failed };

    void say(quint64 id, const SpeechEngine::Utterance& u, const std::optional<SpeechEngine::Voice>& voice)
    {
        if (current) {
            queued = {id, {u, voice}};
            stopSynth();
            return;
        }
        speak(id, u, voice);
    }
    void stop()
    {
        queued.reset();
        stopSynth();
    }
    void stopSynth()
    {
        // Once per utterance: the engine stopped again while it stops can crash deleting its
        // audio output.
        if (!current || stopped)
            return;
        stopped = true;
        if (synth->state() == QTextToSpeech::Speaking)
            synth->stop();
        else
            stopPending = true;
    }
    void speak(quint64 id, const SpeechEngine::Utterance& u, const std::optional<SpeechEngine::Voice>& voice)
    {
        const bool chosen = voice && useVoice(*voice);
        if (!chosen) {
            synth->setLocale(defaultLocale);
            synth->setVoice(defaultVoice);
        }
        synth->setRate(u.rate);
        synth->setVolume(u.volume);
        synth->setPitch(0.0);
        reportApplied({chosen ? synth->voice().name() : QString(), synth->rate(), synth->volume(), synth->pitch()});
        current = id;
        stopped = false;
        spoke = false;
        stopPending = false;
        synth->say(u.text);
    }
    bool useVoice(const SpeechEngine::Voice& voice)
    {
        for (const QLocale& locale : synth->availableLocales()) {
            if (localeCode(locale) != voice.language)
                continue;
            synth->setLocale(locale);
            for (const QVoice& v : synth->availableVoices())
                if (v.name() == voice.name) {
                    synth->setVoice(v);
                    return true;
                }
        }
        return false;
    }
    void onState()
    {
        const QTextToSpeech::State state = synth->state();
        if (state == QTextToSpeech::Speaking) {
            spoke = true;
            if (std::exchange(stopPending, false)) {
                synth->stop();
                return;
            }
            if (!stopped)
                report(current, Started, {});
        }
        // A "ready" before any speech is the engine leaving an earlier error, not an end.
        if (!current || state == QTextToSpeech::Speaking || state == QTextToSpeech::Paused
            || (state == QTextToSpeech::Ready && !spoke))
            return;
        spoke = false;
        const quint64 ended = std::exchange(current, 0);
        if (!std::exchange(stopped, false))
            report(ended, state == QTextToSpeech::Error ? Failed : Finished,
                   state == QTextToSpeech::Error ? QStringLiteral("语音合成失败") : QString());
        if (queued) {
            auto [id, next] = *std::exchange(queued, std::nullopt);
            speak(id, next.first, next.second);
        }
    }
};

class QtSpeechEngine : public SpeechEngine {
public:
    // The engine's thread with its synthesizer, made there.
    struct Made {
        QThread* thread = nullptr;
        QObject* home = nullptr; // lives on the thread and runs the calls there
        std::shared_ptr<QtSynth> synth;
        QList<Voice> voices;
    };

    QtSpeechEngine(Made made) : m_thread(made.thread), m_home(made.home), m_synth(std::move(made.synth))
    {
        m_voices = made.voices;
        m_link = std::make_shared<QtSpeechEngine*>(this);
        std::weak_ptr<QtSpeechEngine*> link = m_link;
        m_synth->report = [link](quint64 id, int kind, QString reason) {
            postToMain([link, id, kind, reason] {
                if (const auto self = link.lock(); self && *self)
                    (*self)->onReport(id, kind, reason);
            });
        };
        m_synth->reportApplied = [link](Applied applied) {
            postToMain([link, applied] {
                if (const auto self = link.lock(); self && *self)
                    (*self)->m_applied = applied;
            });
        };
        QTextToSpeech* synth = m_synth->synth;
        auto state = m_synth;
        onThread([state, synth] {
            QObject::connect(synth, &QTextToSpeech::stateChanged, synth, [state] { state->onState(); });
        });
    }
    ~QtSpeechEngine() override
    {
        // Reports still under way reach no one. Qt's flite engine synthesises on a thread of its
        // own, which can still be inside the synthesizer after it has reported an end: the
        // synthesizer (no child of anything) is left to the process's end with its thread.
        *m_link = nullptr;
        QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
        m_thread->quit();
    }

    QString name() const override { return m_synth->engine; }

    void say(const Utterance& utterance) override
    {
        const quint64 id = ++m_next;
        m_current = id;
        setSpeaking(false);
        auto synth = m_synth;
        onThread([synth, id, utterance, voice = chooseVoice(utterance)] { synth->say(id, utterance, voice); });
    }
    void stop() override
    {
        m_current = 0;
        setSpeaking(false);
        auto synth = m_synth;
        onThread([synth] { synth->stop(); });
    }

private:
    void onThread(std::function<void()> fn) { QMetaObject::invokeMethod(m_home, std::move(fn), Qt::QueuedConnection); }

    void onReport(quint64 id, int kind, const QString& reason)
    {
        if (id != m_current)
            return;
        if (kind == QtSynth::Started) {
            setSpeaking(true);
            emit started();
            return;
        }
        m_current = 0;
        setSpeaking(false);
        if (kind == QtSynth::Failed)
            emit failed(reason);
        else
            emit finished();
    }

    QThread* m_thread;
    QObject* m_home;
    std::shared_ptr<QtSynth> m_synth;
    std::shared_ptr<QtSpeechEngine*> m_link;
    quint64 m_next = 0;
    quint64 m_current = 0;
};

// Makes a Qt engine on a thread of its own: the named one, or flite first and then the
// others (speech-dispatcher is spoken to directly, not through Qt's engine).
void makeQtEngine(const QString& name, int deadlineMs, QPointer<QObject> context, SpeechEngine::Ready done)
{
    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("speech engine"));
    auto* home = new QObject;
    home->moveToThread(thread);
    QObject::connect(thread, &QThread::finished, home, &QObject::deleteLater);
    thread->start();

    // Whichever comes first, the engine or the deadline, settles the call.
    struct Settle {
        bool settled = false;
        QTimer timer;
    };
    auto settle = std::make_shared<Settle>();
    settle->timer.setSingleShot(true);
    QObject::connect(&settle->timer, &QTimer::timeout, [settle, context, done, thread, deadlineMs] {
        if (std::exchange(settle->settled, true))
            return;
        QObject::disconnect(&settle->timer, nullptr, nullptr, nullptr);
        // The late engine, if it comes, is left with its thread.
        thread->quit();
        if (context)
            done(nullptr, QStringLiteral("语音引擎在 %1 毫秒内没有准备好").arg(deadlineMs));
    });
    settle->timer.start(deadlineMs);

    QMetaObject::invokeMethod(home, [name, home, thread, settle, context, done, deadlineMs] {
        // Qt's sound output connects to the server once, at its first use, and one that found
        // none never plays in this process: no engine is made before a server offers an output.
        const bool output = findAudioOutput(deadlineMs / 2);
        if (output)
            warmAudioOutputs();
        QStringList candidates; // none without an output
        if (output && !name.isEmpty()) {
            candidates << name;
        } else if (output) {
            const QStringList engines = QTextToSpeech::availableEngines();
            if (engines.contains(QStringLiteral("flite")))
                candidates << QStringLiteral("flite");
            for (const QString& e : engines)
                if (e != kDispatcher && !candidates.contains(e))
                    candidates << e;
        }
        auto synth = std::make_shared<QtSynth>();
        for (const QString& candidate : candidates) {
            auto* tts = new QTextToSpeech(candidate);
            if (tts->state() != QTextToSpeech::Error) {
                synth->synth = tts;
                synth->engine = candidate;
                break;
            }
            delete tts;
        }
        QList<SpeechEngine::Voice> voices;
        if (synth->synth) {
            QTextToSpeech* tts = synth->synth;
            synth->defaultLocale = tts->locale();
            synth->defaultVoice = tts->voice();
            // Listing moves the engine's locale; it is done once, before anything is spoken.
            for (const QLocale& locale : tts->availableLocales()) {
                const QString code = localeCode(locale);
                if (code != kChinese && code != kEnglish)
                    continue;
                tts->setLocale(locale);
                for (const QVoice& v : tts->availableVoices())
                    voices.append({v.name(), code, voiceIdentifier(synth->engine, code, v.name())});
            }
            tts->setLocale(synth->defaultLocale);
            tts->setVoice(synth->defaultVoice);
        }
        postToMain([settle, context, done, thread, home, synth, voices, output] {
            if (std::exchange(settle->settled, true))
                return;
            settle->timer.stop();
            QObject::disconnect(&settle->timer, nullptr, nullptr, nullptr);
            if (!synth->synth) {
                thread->quit();
                if (context)
                    done(nullptr, output ? QStringLiteral("没有可用的语音引擎") : QStringLiteral("没有音频输出设备"));
                return;
            }
            std::unique_ptr<SpeechEngine> engine(new QtSpeechEngine({thread, home, synth, voices}));
            if (context)
                done(std::move(engine), {});
        });
    });
}

void makeDispatcherEngine(int deadlineMs, QPointer<QObject> context, std::function<void(std::unique_ptr<SpeechEngine>, QString)> done)
{
    auto client = std::make_shared<std::unique_ptr<SpeechDispatcher>>(std::make_unique<SpeechDispatcher>(deadlineMs));
    SpeechDispatcher* raw = client->get();
    auto finish = [client, context, done](bool ok, const QString& error) {
        std::unique_ptr<SpeechDispatcher> taken = std::move(*client);
        if (!taken)
            return;
        QObject::disconnect(taken.get(), nullptr, nullptr, nullptr);
        if (!ok) {
            // Let go after the signal that brought the failure has returned.
            taken.release()->deleteLater();
            if (context)
                done(nullptr, error);
            return;
        }
        // Handed over after the signal that brought it has returned.
        auto engine = std::make_shared<std::unique_ptr<SpeechEngine>>(new DispatcherEngine(std::move(taken)));
        postToMain(context, [engine, done] { done(std::move(*engine), {}); });
    };
    QObject::connect(raw, &SpeechDispatcher::opened, raw, [finish] { finish(true, {}); });
    QObject::connect(raw, &SpeechDispatcher::failed, raw, [finish](const QString& reason) { finish(false, reason); });
}
} // namespace

std::optional<SpeechEngine::Voice> SpeechEngine::chooseVoice(const Utterance& utterance) const
{
    for (const Voice& v : m_voices)
        if (v.identifier == utterance.voiceIdentifier)
            return v;
    for (const Voice& v : m_voices)
        if (v.language == utterance.language)
            return v;
    return std::nullopt;
}

void SpeechEngine::make(const QString& name, int deadlineMs, QObject* context, Ready done)
{
    QPointer<QObject> guard(context);
    if (name == kDispatcher)
        makeDispatcherEngine(deadlineMs, guard, std::move(done));
    else
        makeQtEngine(name, deadlineMs, guard, std::move(done));
}

} // namespace tegu
