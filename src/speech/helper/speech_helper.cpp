// tegu-speech: one of Qt's speech engines (flite first) in a process of its own.
//
//   tegu-speech list [engine]   prints {"engine": name, "voices": [{"name", "language"}]}
//   tegu-speech say [engine]    reads one utterance {"text", "language", "voice", "rate",
//                               "volume"} from its input, speaks it and prints its events
//                               {"event": "applied" | "started" | "finished" | "failed", ...}
//
// Qt's sound output is one connection per process: once a stream has played, a sound server
// that goes away for longer than Qt's brief retries leaves it broken for the rest of the
// process (every later output fails to start, and the flite engine crashes on such an output).
// A process per utterance always starts on a fresh connection, and what breaks ends with it.
// It leaves with _exit(): Qt Multimedia's exit handlers abort on a connection the server dropped.
// A reading cut because the sound server went away ends as failed: Qt's engine then may only go
// back to ready, as after a whole reading, the break showing only as its output's warning.

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSocketNotifier>
#include <QTextToSpeech>
#include <QVoice>

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace {

const QString kSpeechd = QStringLiteral("speechd");

void print(const QJsonObject& line)
{
    const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    fwrite(text.constData(), 1, size_t(text.size()), stdout);
    fflush(stdout);
}

[[noreturn]] void leave(int code)
{
    fflush(stdout);
    _exit(code);
}

// A reading the sound output broke off (the server went away): Qt's engine reports it either as
// an error or, after its output's warning, as a reading at its end.
const QString kCutReason = QStringLiteral("声音输出中断，朗读没有读完");

// Qt's sound output reports a stream that the server dropped ("Stream error: Connection
// terminated") as a warning, from its own thread: a reading under way ends there, as failed.
std::atomic<bool> speaking{false};
QtMessageHandler previousHandler = nullptr;

void watchOutput(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && speaking.load() && message.contains(QLatin1String("Stream error"))) {
        print({{QStringLiteral("event"), QStringLiteral("failed")}, {QStringLiteral("reason"), kCutReason}});
        leave(1);
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

QString languageCode(const QLocale& locale) { return locale.name().replace(QLatin1Char('_'), QLatin1Char('-')); }

// The named engine, or flite first and then the others but speech-dispatcher (spoken to
// directly by the application); none when none can be made.
QTextToSpeech* makeEngine(const QString& name, QString* chosen)
{
    QStringList candidates;
    if (!name.isEmpty()) {
        candidates << name;
    } else {
        const QStringList engines = QTextToSpeech::availableEngines();
        if (engines.contains(QStringLiteral("flite")))
            candidates << QStringLiteral("flite");
        for (const QString& e : engines)
            if (e != kSpeechd && !candidates.contains(e))
                candidates << e;
    }
    for (const QString& candidate : candidates) {
        auto* tts = new QTextToSpeech(candidate);
        if (tts->state() != QTextToSpeech::Error) {
            *chosen = candidate;
            return tts;
        }
        delete tts;
    }
    return nullptr;
}

void list(QTextToSpeech* tts, const QString& engine)
{
    QJsonArray voices;
    for (const QLocale& locale : tts->availableLocales()) {
        const QString code = languageCode(locale);
        if (code != QLatin1String("zh-CN") && code != QLatin1String("en-US"))
            continue;
        tts->setLocale(locale);
        for (const QVoice& v : tts->availableVoices())
            voices.append(QJsonObject{{QStringLiteral("name"), v.name()}, {QStringLiteral("language"), code}});
    }
    print({{QStringLiteral("engine"), engine}, {QStringLiteral("voices"), voices}});
    leave(0);
}

bool useVoice(QTextToSpeech* tts, const QString& language, const QString& name)
{
    for (const QLocale& locale : tts->availableLocales()) {
        if (languageCode(locale) != language)
            continue;
        tts->setLocale(locale);
        for (const QVoice& v : tts->availableVoices())
            if (v.name() == name) {
                tts->setVoice(v);
                return true;
            }
    }
    return false;
}

void say(QTextToSpeech* tts, const QJsonObject& u)
{
    const QString voice = u.value(QStringLiteral("voice")).toString();
    const bool chosen = !voice.isEmpty() && useVoice(tts, u.value(QStringLiteral("language")).toString(), voice);
    tts->setRate(u.value(QStringLiteral("rate")).toDouble());
    tts->setVolume(u.value(QStringLiteral("volume")).toDouble(1.0));
    tts->setPitch(0.0);
    print({{QStringLiteral("event"), QStringLiteral("applied")},
           {QStringLiteral("voice"), chosen ? tts->voice().name() : QString()},
           {QStringLiteral("rate"), tts->rate()},
           {QStringLiteral("volume"), tts->volume()},
           {QStringLiteral("pitch"), tts->pitch()}});
    auto spoke = std::make_shared<bool>(false);
    QObject::connect(tts, &QTextToSpeech::stateChanged, tts, [spoke](QTextToSpeech::State state) {
        if (state == QTextToSpeech::Speaking && !*spoke) {
            *spoke = true;
            speaking = true;
            print({{QStringLiteral("event"), QStringLiteral("started")}});
        } else if (state == QTextToSpeech::Error) {
            print({{QStringLiteral("event"), QStringLiteral("failed")},
                   {QStringLiteral("reason"), *spoke ? kCutReason : QStringLiteral("语音合成失败")}});
            leave(1);
        } else if (state == QTextToSpeech::Ready && *spoke) {
            // A "ready" before any speech is the engine leaving an earlier error, not an end.
            print({{QStringLiteral("event"), QStringLiteral("finished")}});
            leave(0);
        }
    });
    tts->say(u.value(QStringLiteral("text")).toString());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    previousHandler = qInstallMessageHandler(watchOutput);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode != QLatin1String("list") && mode != QLatin1String("say")) {
        fprintf(stderr, "usage: tegu-speech list|say [engine]\n");
        return 2;
    }
    QString engine;
    QTextToSpeech* tts = makeEngine(args.value(2), &engine);
    if (!tts) {
        print({{QStringLiteral("error"), QStringLiteral("没有可用的语音引擎")}});
        leave(1);
    }
    if (mode == QLatin1String("list"))
        list(tts, engine);

    // The utterance is one line; the input closing (the application went, or stopped this
    // utterance) ends the process, speaking or not.
    QByteArray input;
    QSocketNotifier reader(STDIN_FILENO, QSocketNotifier::Read);
    bool started = false;
    QObject::connect(&reader, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n <= 0)
            leave(started ? 0 : 1);
        input.append(buffer, n);
        const qsizetype end = input.indexOf('\n');
        if (started || end < 0)
            return;
        started = true;
        const QJsonObject utterance = QJsonDocument::fromJson(input.left(end)).object();
        say(tts, utterance);
    });
    return app.exec();
}
