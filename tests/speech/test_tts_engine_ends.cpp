// System speech always ends, whatever its engine does, and the next press speaks again: an
// engine that goes silent about an utterance, an engine that cannot be made, and one that
// comes after the press. Scripted engines on a null sound sink.

#include "common/test_main.h"
#include "null_audio_sink.h"
#include "platform/log.h"
#include "speech_test_support.h"

#include <QPointer>
#include <QTimer>

using namespace tegu;
using namespace tegu::test;

namespace {

// Speaks each utterance to its end in a moment, or says nothing at all about it.
class ScriptedEngine : public SpeechEngine {
public:
    explicit ScriptedEngine(bool silent, const QString& name = QStringLiteral("scripted"))
        : m_silent(silent), m_name(name)
    {
        m_voices = {{QStringLiteral("Ting"), TTSService::kChinese, name + QStringLiteral("/zh-CN/Ting")},
                    {QStringLiteral("Ann"), TTSService::kEnglish, name + QStringLiteral("/en-US/Ann")}};
    }
    int said = 0;
    int stops = 0;
    // Each utterance starts and then goes on until finishNow().
    bool held = false;

    QString name() const override { return m_name; }
    void say(const Utterance&) override
    {
        ++said;
        const quint64 id = ++m_current;
        if (m_silent)
            return;
        QTimer::singleShot(20, this, [this, id] {
            if (id != m_current)
                return;
            setSpeaking(true);
            emit started();
            if (!held)
                end();
        });
    }
    void stop() override
    {
        ++stops;
        ++m_current;
        setSpeaking(false);
    }
    void goSilent() { m_silent = true; }
    void finishNow()
    {
        if (isSpeaking())
            end();
    }

private:
    void end()
    {
        setSpeaking(false);
        emit finished();
    }

    bool m_silent;
    QString m_name;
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
    ScriptedEngine* answer(std::optional<bool> silent, const QString& name = QStringLiteral("scripted"))
    {
        SpeechEngine::Ready done = waiting.takeFirst();
        if (!silent) {
            done(nullptr, QStringLiteral("no engine here"));
            return nullptr;
        }
        auto* engine = new ScriptedEngine(*silent, name);
        done(std::unique_ptr<SpeechEngine>(engine), {});
        return engine;
    }
};

QStringList identifiers(const QList<TTSService::Voice>& voices)
{
    QStringList out;
    for (const TTSService::Voice& v : voices)
        out << v.identifier;
    return out;
}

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

    // The engine cannot be made (a daemon that hangs): the fallback is made once and speaks,
    // each press asks for the engine again before the fallback speaks, a look at the lists
    // does not, and once the engine can be made it speaks and its voices are listed; the
    // fallback, kept, speaks again when the engine goes.
    void fallbackSpeaksUntilTheEngineIsBack()
    {
        EngineMaker engines;
        EngineMaker fallbacks;
        TTSService service(*m_s.state, engines.maker(), fallbacks.maker());
        auto spoken = [&](const QString& text) {
            SpeechEnds ends;
            ends.own(service);
            service.speak(text);
            return QTest::qWaitFor([&] { return ends.total() == 1; }, 10000) && ends.finished == 1;
        };

        SpeechEnds first;
        first.own(service);
        service.speak(QStringLiteral("Hi."));
        engines.answer(std::nullopt);
        QCOMPARE(fallbacks.asked, 1);
        ScriptedEngine* fallback = fallbacks.answer(false, QStringLiteral("fallback"));
        QTRY_COMPARE(first.finished, 1);
        QCOMPARE(fallback->said, 1);
        QCOMPARE(service.engine(), fallback);

        // The next press asks for the engine first: the fallback waits for the answer.
        SpeechEnds second;
        second.own(service);
        service.speak(QStringLiteral("Hi again."));
        QCOMPARE(engines.asked, 2);
        QTest::qWait(50);
        QCOMPARE(fallback->said, 1);
        QVERIFY(service.isActive());
        engines.answer(std::nullopt);
        QTRY_COMPARE(second.finished, 1);
        QCOMPARE(fallback->said, 2);
        QCOMPARE(fallbacks.asked, 1);

        // A look at the lists keeps the fallback's.
        QCOMPARE(identifiers(service.availableChineseVoices()), QStringList{QStringLiteral("fallback/zh-CN/Ting")});
        QCOMPARE(engines.asked, 2);

        // The engine is back: the next press speaks with it, and the lists are its own.
        QSignalSpy voices(&service, &TTSService::voicesChanged);
        SpeechEnds third;
        third.own(service);
        service.speak(QStringLiteral("Back."));
        QCOMPARE(engines.asked, 3);
        ScriptedEngine* engine = engines.answer(false, QStringLiteral("engine"));
        QTRY_COMPARE(third.finished, 1);
        QCOMPARE(engine->said, 1);
        QCOMPARE(fallback->said, 2);
        QCOMPARE(service.engine(), engine);
        QVERIFY(voices.size() >= 1);
        QCOMPARE(identifiers(service.availableChineseVoices()), QStringList{QStringLiteral("engine/zh-CN/Ting")});
        QVERIFY(spoken(QStringLiteral("Once more.")));
        QCOMPARE(engines.asked, 3);
        QCOMPARE(engine->said, 2);

        // The engine goes silent and is let go; it cannot be made again: the kept fallback speaks.
        QPointer<ScriptedEngine> gone = engine;
        engine->goSilent();
        SpeechEnds silent;
        silent.own(service);
        service.speak(QStringLiteral("Hi."));
        QTRY_COMPARE_WITH_TIMEOUT(silent.total(), 1, TTSService::silenceAllowanceMs(QStringLiteral("Hi."), m_s.state->enSpeechRate()) + 10000);
        QCOMPARE(silent.failures, QStringList{TTSService::kSilentEngineText});
        SpeechEnds last;
        last.own(service);
        service.speak(QStringLiteral("Hi."));
        QCOMPARE(engines.asked, 4);
        engines.answer(std::nullopt);
        QTRY_COMPARE(last.finished, 1);
        QCOMPARE(fallbacks.asked, 1);
        QCOMPARE(fallback->said, 3);
        QTRY_VERIFY(!gone);
    }

    // The engine comes while the fallback reads (the audio page asked for it): the reading
    // goes on to its end on the fallback and ends as finished, or fails as silent when the
    // fallback says nothing more; the engine is kept either way and reads the next press.
    void engineThatComesMidReadingKeepsTheReading_data()
    {
        QTest::addColumn<bool>("finishes");
        QTest::newRow("reading finishes") << true;
        QTest::newRow("fallback goes silent") << false;
    }
    void engineThatComesMidReadingKeepsTheReading()
    {
        QFETCH(bool, finishes);
        EngineMaker engines;
        EngineMaker fallbacks;
        TTSService service(*m_s.state, engines.maker(), fallbacks.maker());
        SpeechEnds reading;
        reading.own(service);
        const QString text = QStringLiteral("Hi.");
        service.speak(text);
        engines.answer(std::nullopt);
        ScriptedEngine* fallback = fallbacks.answer(false, QStringLiteral("fallback"));
        fallback->held = true;
        QTRY_VERIFY(fallback->isSpeaking());

        service.refreshVoices();
        QCOMPARE(engines.asked, 2);
        QPointer<ScriptedEngine> engine = engines.answer(false, QStringLiteral("engine"));
        QCOMPARE(service.engine(), engine.data());
        QCOMPARE(identifiers(service.availableEnglishVoices()), QStringList{QStringLiteral("engine/en-US/Ann")});
        QCOMPARE(fallback->stops, 0);
        QVERIFY(service.isActive());
        QCOMPARE(reading.total(), 0);

        const int allowance = TTSService::silenceAllowanceMs(text, m_s.state->enSpeechRate());
        if (finishes) {
            QTest::qWait(allowance / 2);
            fallback->finishNow();
            QTRY_COMPARE(reading.finished, 1);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(reading.failures, QStringList{TTSService::kSilentEngineText}, allowance + 10000);
        }
        QCOMPARE(reading.total(), 1);
        QVERIFY(!service.isActive());
        // Past the time the reading's silence allowance started with.
        QTest::qWait(allowance);
        QCOMPARE(reading.total(), 1);
        QVERIFY(engine);
        QCOMPARE(service.engine(), engine.data());

        SpeechEnds next;
        next.own(service);
        service.speak(QStringLiteral("Next."));
        QTRY_COMPARE(next.finished, 1);
        QCOMPARE(engine->said, 1);
        QCOMPARE(engines.asked, 2);
    }

    // A stop, or a new press, while the fallback goes on with its reading ends it at once.
    void stopEndsTheReadingLeftOnTheFallback_data()
    {
        QTest::addColumn<bool>("press");
        QTest::newRow("stop") << false;
        QTest::newRow("press") << true;
    }
    void stopEndsTheReadingLeftOnTheFallback()
    {
        QFETCH(bool, press);
        EngineMaker engines;
        EngineMaker fallbacks;
        TTSService service(*m_s.state, engines.maker(), fallbacks.maker());
        SpeechEnds reading;
        reading.own(service);
        service.speak(QStringLiteral("Hi."));
        engines.answer(std::nullopt);
        ScriptedEngine* fallback = fallbacks.answer(false, QStringLiteral("fallback"));
        fallback->held = true;
        QTRY_VERIFY(fallback->isSpeaking());
        service.refreshVoices();
        ScriptedEngine* engine = engines.answer(false, QStringLiteral("engine"));

        SpeechEnds next;
        next.own(service);
        if (press)
            service.speak(QStringLiteral("Next."));
        else
            service.stop();
        QTRY_COMPARE(reading.cancelled, 1);
        QCOMPARE(reading.total(), 1);
        QCOMPARE(fallback->stops, 1);
        QVERIFY(!fallback->isSpeaking());
        if (press) {
            QTRY_COMPARE(next.finished, 1);
            QCOMPARE(engine->said, 1);
        }
        QCOMPARE(fallback->said, 1);
        QCOMPARE(service.engine(), engine);
    }

    // While the fallback speaks, the lists shown anew (the audio page opens) ask for the engine
    // again, and show its voices once it is made.
    void listsShownAnewAskForTheEngine()
    {
        EngineMaker engines;
        EngineMaker fallbacks;
        TTSService service(*m_s.state, engines.maker(), fallbacks.maker());
        QVERIFY(service.availableEnglishVoices().isEmpty());
        QVERIFY(service.loadingVoices());
        engines.answer(std::nullopt);
        fallbacks.answer(false, QStringLiteral("fallback"));
        QCOMPARE(identifiers(service.availableEnglishVoices()), QStringList{QStringLiteral("fallback/en-US/Ann")});
        QCOMPARE(engines.asked, 1);

        service.refreshVoices();
        QCOMPARE(engines.asked, 2);
        QVERIFY(service.loadingVoices());
        QSignalSpy voices(&service, &TTSService::voicesChanged);
        engines.answer(false, QStringLiteral("engine"));
        QCOMPARE(voices.size(), 1);
        QVERIFY(!service.loadingVoices());
        QCOMPARE(identifiers(service.availableEnglishVoices()), QStringList{QStringLiteral("engine/en-US/Ann")});
        // Made: shown anew, nothing is asked.
        service.refreshVoices();
        QCOMPARE(engines.asked, 2);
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
