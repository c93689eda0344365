// System speech always ends, whatever its engine does, and the next press speaks again: an
// engine that goes silent about an utterance, an engine that cannot be made, and one that
// comes after the press. Scripted engines on a null sound sink.

#include "common/test_main.h"
#include "null_audio_sink.h"
#include "platform/log.h"
#include "speech_test_support.h"

#include <QTimer>

using namespace tegu;
using namespace tegu::test;

namespace {

// Speaks each utterance to its end in a moment, or says nothing at all about it.
class ScriptedEngine : public SpeechEngine {
public:
    explicit ScriptedEngine(bool silent) : m_silent(silent)
    {
        m_voices = {{QStringLiteral("Ting"), TTSService::kChinese, QStringLiteral("scripted/zh-CN/Ting")},
                    {QStringLiteral("Ann"), TTSService::kEnglish, QStringLiteral("scripted/en-US/Ann")}};
    }
    int said = 0;

    QString name() const override { return QStringLiteral("scripted"); }
    void say(const Utterance&) override
    {
        ++said;
        const quint64 id = ++m_current;
        if (m_silent)
            return;
        QTimer::singleShot(20, this, [this, id] {
            if (id != m_current)
                return;
            emit started();
            emit finished();
        });
    }
    void stop() override { ++m_current; }

private:
    bool m_silent;
    quint64 m_current = 0;
};

// The engines the service asks for, in order: each answer is given when the test says so.
struct EngineMaker {
    int asked = 0;
    QList<SpeechEngine::Ready> waiting;
    TTSService::EngineMaker maker()
    {
        return [this](QObject*, SpeechEngine::Ready done) {
            ++asked;
            waiting.append(std::move(done));
        };
    }
    // Answers the oldest request; returns the engine given (none: a failure).
    ScriptedEngine* answer(std::optional<bool> silent)
    {
        SpeechEngine::Ready done = waiting.takeFirst();
        if (!silent) {
            done(nullptr, QStringLiteral("no engine here"));
            return nullptr;
        }
        auto* engine = new ScriptedEngine(*silent);
        done(std::unique_ptr<SpeechEngine>(engine), {});
        return engine;
    }
};

} // namespace

class TestTTSEngineEnds : public QObject {
    Q_OBJECT
    NullAudioSink m_sink;
    SpeechState m_s;

private slots:
    void initTestCase() { QVERIFY(m_sink.start()); }

    // An engine that says nothing for longer than the text could take: the utterance fails
    // with a line, the engine is let go, and the next press speaks with a new one.
    void silentEngineEndsTheUtteranceAndTheNextPressSpeaks()
    {
        EngineMaker engines;
        TTSService service(*m_s.state, engines.maker());
        LogCapture log;
        SpeechEnds first;
        first.own(service);
        service.speak(QStringLiteral("Hi."));
        QCOMPARE(engines.asked, 1);
        ScriptedEngine* silent = engines.answer(true);
        QTRY_COMPARE(silent->said, 1);
        QVERIFY(service.isActive());
        const int allowance = TTSService::silenceAllowanceMs(QStringLiteral("Hi."), m_s.state->enSpeechRate());
        QTRY_COMPARE_WITH_TIMEOUT(first.total(), 1, allowance + 10000);
        QCOMPARE(first.failures, QStringList{TTSService::kSilentEngineText});
        QVERIFY(log.contains(QStringLiteral("没有回应")));
        QVERIFY(!service.isActive());
        QVERIFY(!service.engine());

        SpeechEnds second;
        second.own(service);
        service.speak(QStringLiteral("Hi again."));
        QVERIFY(service.isActive());
        QCOMPARE(engines.asked, 2);
        ScriptedEngine* next = engines.answer(false);
        QTRY_COMPARE(second.finished, 1);
        QCOMPARE(next->said, 1);
        QCOMPARE(first.total(), 1);
    }

    // No engine can be made: the press fails at once with its line, a look at the voice lists
    // does not ask again, and the next press does.
    void engineThatCannotBeMadeEndsThePressAndIsTriedAgain()
    {
        EngineMaker engines;
        TTSService service(*m_s.state, engines.maker());
        LogCapture log;
        SpeechEnds first;
        first.own(service);
        service.testVoice(TTSService::kChinese);
        engines.answer(std::nullopt);
        QTRY_COMPARE(first.total(), 1);
        QCOMPARE(first.failures, QStringList{TTSService::kNoEngineText});
        QVERIFY(log.contains(QStringLiteral("没有可用的语音引擎")));
        QVERIFY(!service.isActive());
        QVERIFY(service.availableChineseVoices().isEmpty());
        QCOMPARE(engines.asked, 1);

        SpeechEnds second;
        second.own(service);
        service.speak(QStringLiteral("Hello."));
        QCOMPARE(engines.asked, 2);
        engines.answer(false);
        QTRY_COMPARE(second.finished, 1);
    }

    // The press comes before the engine: the utterance waits for it, and one stopped
    // meanwhile is never spoken.
    void utteranceWaitsForTheEngine()
    {
        EngineMaker engines;
        TTSService service(*m_s.state, engines.maker());
        QVERIFY(service.availableEnglishVoices().isEmpty()); // starts the making
        SpeechEnds stopped;
        stopped.own(service);
        service.speak(QStringLiteral("Stopped before the engine came."));
        QCOMPARE(engines.asked, 1);
        service.stop();
        QTRY_COMPARE(stopped.cancelled, 1);

        SpeechEnds waited;
        waited.own(service);
        service.speak(QStringLiteral("Spoken once the engine came."));
        QVERIFY(service.isActive());
        QCOMPARE(engines.asked, 1);
        QSignalSpy voices(&service, &TTSService::voicesChanged);
        ScriptedEngine* engine = engines.answer(false);
        QCOMPARE(voices.size(), 1);
        QTRY_COMPARE(waited.finished, 1);
        QCOMPARE(engine->said, 1);
        QCOMPARE(stopped.total(), 1);
    }
};

TEGU_TEST_MAIN(TestTTSEngineEnds)
#include "test_tts_engine_ends.moc"
