#include "speech/speech_engine.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/speech_dispatcher.h"
#include "speech/audio_output_probe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <QProcess>
#include <QTimer>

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

// Qt's engines speak in a helper process, one per utterance (see speech_helper.cpp): Qt's sound
// output never recovers in a process whose stream played once when the sound server went away,
// and its flite engine then crashes. A fresh process finds the server as it is now.
// The helper is run only from where the install puts it, beside the program: never from a
// path fixed at build time, where anyone may have put a file since. Missing, it fails to start.
QString helperProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tegu-speech");
}

QProcess* startHelper(const QStringList& args, QObject* parent)
{
    auto* process = new QProcess(parent);
    // Its warnings (a stream that broke with the server) are its own; the ends come on its output.
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(helperProgram(), args);
    return process;
}

// The helper's complete lines so far.
QList<QJsonObject> readLines(QProcess* process)
{
    QList<QJsonObject> lines;
    while (process->canReadLine())
        lines.append(QJsonDocument::fromJson(process->readLine()).object());
    return lines;
}

class QtSpeechEngine : public SpeechEngine {
public:
    QtSpeechEngine(const QString& engine, QList<Voice> voices) : m_engine(engine) { m_voices = std::move(voices); }
    ~QtSpeechEngine() override { end(); }

    QString name() const override { return m_engine; }

    void say(const Utterance& utterance) override
    {
        end();
        const std::optional<Voice> voice = chooseVoice(utterance);
        m_applied = {QString(), utterance.rate, utterance.volume, 0.0};
        QProcess* process = m_process = startHelper({QStringLiteral("say"), m_engine}, this);
        connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
            for (const QJsonObject& line : readLines(process))
                if (process == m_process)
                    onEvent(line);
        });
        connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus status) {
            process->deleteLater();
            // What it said last may come with its end.
            for (const QJsonObject& line : readLines(process))
                if (process == m_process)
                    onEvent(line);
            if (process != m_process)
                return;
            m_process = nullptr;
            setSpeaking(false);
            emit failed(status == QProcess::CrashExit ? QStringLiteral("语音合成进程意外结束")
                                                      : QStringLiteral("语音合成进程退出（%1）").arg(code));
        });
        connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart || process != m_process)
                return;
            process->deleteLater();
            m_process = nullptr;
            setSpeaking(false);
            emit failed(kHelperFailedText);
        });
        const QJsonObject line{{QStringLiteral("text"), utterance.text},
                               {QStringLiteral("language"), voice ? voice->language : utterance.language},
                               {QStringLiteral("voice"), voice ? voice->name : QString()},
                               {QStringLiteral("rate"), utterance.rate},
                               {QStringLiteral("volume"), utterance.volume}};
        process->write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    }
    void stop() override { end(); }

private:
    // The running utterance's process goes without a report.
    void end()
    {
        setSpeaking(false);
        if (QProcess* process = letGo())
            process->kill();
    }
    // The running utterance's process, no longer heard from: reaped once it has gone, the object
    // with it; never waited for here, also when this engine goes first.
    QProcess* letGo()
    {
        QProcess* process = std::exchange(m_process, nullptr);
        if (!process)
            return nullptr;
        process->disconnect(this);
        process->setParent(nullptr);
        connect(process, &QProcess::finished, process, &QObject::deleteLater);
        if (process->state() == QProcess::NotRunning)
            process->deleteLater();
        return process;
    }
    void onEvent(const QJsonObject& line)
    {
        const QString event = line.value(QStringLiteral("event")).toString();
        if (event == QLatin1String("applied")) {
            m_applied = {line.value(QStringLiteral("voice")).toString(), line.value(QStringLiteral("rate")).toDouble(),
                         line.value(QStringLiteral("volume")).toDouble(), line.value(QStringLiteral("pitch")).toDouble()};
        } else if (event == QLatin1String("started")) {
            setSpeaking(true);
            emit started();
        } else if (event == QLatin1String("finished") || event == QLatin1String("failed")) {
            letGo(); // the helper leaves by itself now
            setSpeaking(false);
            if (event == QLatin1String("failed"))
                emit failed(line.value(QStringLiteral("reason")).toString());
            else
                emit finished();
        }
    }

    QString m_engine;
    QProcess* m_process = nullptr; // the running utterance's
};

// Makes a Qt engine: the named one, or flite first and then the others (speech-dispatcher is
// spoken to directly, not through Qt's engine). Its voices are listed by a helper process;
// none is made while no sound server offers an output.
void makeQtEngine(const QString& name, int deadlineMs, QPointer<QObject> context, SpeechEngine::Ready done)
{
    QElapsedTimer clock;
    clock.start();
    probeAudioOutput(deadlineMs / 2, context, [name, deadlineMs, clock, context, done](bool output) {
        if (!output) {
            done(nullptr, QStringLiteral("没有音频输出设备"));
            return;
        }
        QProcess* process = startHelper({QStringLiteral("list"), name}, context);
        auto settled = std::make_shared<bool>(false);
        auto settle = [process, settled, context, done](std::unique_ptr<SpeechEngine> engine, const QString& error) {
            if (std::exchange(*settled, true))
                return;
            process->disconnect();
            process->kill();
            QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
            if (process->state() == QProcess::NotRunning)
                process->deleteLater();
            if (context)
                done(std::move(engine), error);
        };
        const int left = std::max(0, deadlineMs - int(clock.elapsed()));
        QTimer::singleShot(left, process, [settle, deadlineMs] {
            settle(nullptr, QStringLiteral("语音引擎在 %1 毫秒内没有准备好").arg(deadlineMs));
        });
        QObject::connect(process, &QProcess::finished, process, [process, settle] {
            QList<QJsonObject> lines = readLines(process);
            const QJsonObject answer = lines.isEmpty() ? QJsonObject() : lines.last();
            if (!answer.contains(QStringLiteral("engine"))) {
                const QString error = answer.value(QStringLiteral("error")).toString();
                settle(nullptr, error.isEmpty() ? QStringLiteral("没有可用的语音引擎") : error);
                return;
            }
            const QString engine = answer.value(QStringLiteral("engine")).toString();
            QList<SpeechEngine::Voice> voices;
            for (const QJsonValue& v : answer.value(QStringLiteral("voices")).toArray()) {
                const QString voice = v.toObject().value(QStringLiteral("name")).toString();
                const QString language = v.toObject().value(QStringLiteral("language")).toString();
                voices.append({voice, language, voiceIdentifier(engine, language, voice)});
            }
            settle(std::make_unique<QtSpeechEngine>(engine, voices), {});
        });
        QObject::connect(process, &QProcess::errorOccurred, process, [settle](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                settle(nullptr, SpeechEngine::kHelperFailedText);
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
