// The system voices: the language rule, the rate scale, and speaking with the flite engine
// (which needs no daemon, made on a thread of its own) on a null sound sink: finished,
// cancelled, the voice lists and the voice each language speaks with.

#include "common/test_main.h"
#include "null_audio_sink.h"
#include "speech_test_support.h"

using namespace tegu;
using namespace tegu::test;

namespace {
const QString kEnglishText = QStringLiteral("This sentence is long enough that a stop reaches it while it is still "
                                            "being spoken, on any machine, however loaded it is.");
} // namespace

class TestTTSSystem : public QObject {
    Q_OBJECT
    NullAudioSink m_sink;
    SpeechState m_s;
    std::unique_ptr<TTSService> m_service;

private slots:
    void initTestCase()
    {
        QVERIFY(m_sink.start());
        m_service = std::make_unique<TTSService>(*m_s.state, realEngine(QStringLiteral("flite")));
        QSignalSpy voices(m_service.get(), &TTSService::voicesChanged);
        QVERIFY(m_service->availableEnglishVoices().isEmpty());
        QVERIFY(voices.wait(40000));
        QVERIFY(m_service->engine());
        QCOMPARE(m_service->engine()->name(), QStringLiteral("flite"));
    }
    // The engine goes while the sound server still runs.
    void cleanupTestCase() { m_service.reset(); }
    void cleanup()
    {
        m_service->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->isActive(), 30000);
    }

    void detectsLanguage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("language");
        const QString table = QStringLiteral("的一是在我不了有和人这中大为上个国以要地你他时用生来们到");
        QCOMPARE(table.size(), 28);
        for (const QChar c : table)
            QTest::addRow("english with %s", QString(c).toUtf8().constData())
                << (QStringLiteral("An English sentence ") + c + QStringLiteral(" here.")) << TTSService::kChinese;
        QTest::newRow("thanks only") << QStringLiteral("谢谢谢谢") << TTSService::kEnglish;
        QTest::newRow("chinese without the table") << QStringLiteral("谢谢您，再见！") << TTSService::kEnglish;
        QTest::newRow("english") << QStringLiteral("Hello there") << TTSService::kEnglish;
        QTest::newRow("empty") << QString() << TTSService::kEnglish;
        QTest::newRow("chinese") << QStringLiteral("今天天气很好，我们去公园") << TTSService::kChinese;
    }
    void detectsLanguage()
    {
        QFETCH(QString, text);
        QFETCH(QString, language);
        QCOMPARE(TTSService::detectLanguage(text), language);
    }

    void mapsRate_data()
    {
        QTest::addColumn<double>("stored");
        QTest::addColumn<double>("qt");
        QTest::newRow("normal") << 0.5 << 0.0;
        QTest::newRow("slowest") << 0.0 << -1.0;
        QTest::newRow("fastest") << 1.0 << 1.0;
        QTest::newRow("quarter") << 0.25 << -0.5;
        QTest::newRow("slider minimum") << 0.1 << -0.8;
        QTest::newRow("slider maximum is clamped") << 2.0 << 1.0;
        QTest::newRow("below the scale is clamped") << -1.0 << -1.0;
    }
    void mapsRate()
    {
        QFETCH(double, stored);
        QFETCH(double, qt);
        QVERIFY2(qAbs(TTSService::qtRate(stored) - qt) < 1e-9, qPrintable(QString::number(TTSService::qtRate(stored))));
    }

    void listsVoicesPerLanguage()
    {
        // flite has English voices only: the Chinese list is empty, which is a normal state.
        QVERIFY(m_service->availableChineseVoices().isEmpty());
        const QList<TTSService::Voice> english = m_service->availableEnglishVoices();
        QVERIFY(!english.isEmpty());
        for (const TTSService::Voice& v : english) {
            QVERIFY(!v.name.isEmpty());
            QCOMPARE(v.identifier, QStringLiteral("flite/en-US/") + v.name);
        }
    }

    void speakingToTheEndFinishes()
    {
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speak(QStringLiteral("Hello."));
        QVERIFY(m_service->isActive());
        QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 60000);
        QCOMPARE(ends.finished, 1);
        QVERIFY(!m_service->isActive());
        QVERIFY(!m_service->engine()->isSpeaking());
    }

    void stopMidUtteranceCancels()
    {
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speak(kEnglishText);
        QTRY_VERIFY_WITH_TIMEOUT(m_service->engine()->isSpeaking(), 60000);
        m_service->stop();
        QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 30000);
        QCOMPARE(ends.cancelled, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->isActive(), 30000);
        // The engine's later "ready" reaches no one.
        QTest::qWait(200);
        QCOMPARE(ends.total(), 1);
    }

    // A second start ends the first owner's speech as cancelled, and the second owner hears
    // only of its own end.
    void newSpeechCancelsThePreviousOwner()
    {
        SpeechEnds first;
        SpeechEnds second;
        first.own(*m_service);
        m_service->speak(kEnglishText);
        QTRY_VERIFY_WITH_TIMEOUT(m_service->engine()->isSpeaking(), 60000);
        second.own(*m_service);
        m_service->speak(QStringLiteral("Second."));
        QTRY_COMPARE_WITH_TIMEOUT(second.total(), 1, 60000);
        QCOMPARE(first.cancelled, 1);
        QCOMPARE(first.finished, 0);
        QCOMPARE(second.finished, 1);
        QCOMPARE(second.cancelled, 0);
    }

    // The stored voice, rate and volume of the text's language reach the engine; a voice that
    // is not installed falls back to the language's voice.
    void voiceRateAndVolumeFollowTheLanguage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("storedVoice");
        QTest::addColumn<QString>("expectedVoice"); // empty: none chosen, the engine's default
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("volume");
        const QString kal = QStringLiteral("flite/en-US/kal");
        const QString english = QStringLiteral("Hello there.");
        QTest::newRow("english, stored voice") << english << kal << QStringLiteral("kal") << -0.6 << 0.3;
        QTest::newRow("english, missing voice")
            << english << QStringLiteral("flite/en-US/nobody") << QStringLiteral("first") << -0.6 << 0.3;
        QTest::newRow("english, another engine's voice")
            << english << QStringLiteral("com.apple.voice.compact.en-US.Samantha") << QStringLiteral("first")
            << -0.6 << 0.3;
        // A stored identifier names a voice whatever its language.
        QTest::newRow("chinese, stored english voice") << QStringLiteral("我们好") << kal << QStringLiteral("kal")
                                                       << 0.4 << 0.8;
    }
    void voiceRateAndVolumeFollowTheLanguage()
    {
        QFETCH(QString, text);
        QFETCH(QString, storedVoice);
        QFETCH(QString, expectedVoice);
        QFETCH(double, rate);
        QFETCH(double, volume);
        AppState& state = *m_s.state;
        state.setEnVoiceIdentifier(storedVoice);
        state.setCnVoiceIdentifier(storedVoice);
        state.setEnSpeechRate(0.2);
        state.setEnSpeechVolume(0.3);
        state.setCnSpeechRate(0.7);
        state.setCnSpeechVolume(0.8);
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speak(text);
        // What reached the engine is the point: Qt's flite plugin fails to play some voices at
        // some rates on the null sink (slt slowed down), which now ends as a failure.
        QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 120000);
        const SpeechEngine::Applied applied = m_service->engine()->applied();
        if (expectedVoice == QStringLiteral("first"))
            expectedVoice = m_service->availableEnglishVoices().first().name;
        QCOMPARE(applied.voice, expectedVoice);
        QVERIFY2(qAbs(applied.rate - rate) < 1e-6, qPrintable(QString::number(applied.rate)));
        QVERIFY2(qAbs(applied.volume - volume) < 1e-6, qPrintable(QString::number(applied.volume)));
        QCOMPARE(applied.pitch, 0.0);
    }

    // The test speaks the sample of its language with that language's settings; anything but
    // "zh-CN" is English.
    void voiceTestUsesTheLanguageSettings_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<double>("rate");
        QTest::newRow("en-US") << QStringLiteral("en-US") << -1.0;
        QTest::newRow("other") << QStringLiteral("fr-FR") << -1.0;
        QTest::newRow("empty") << QString() << -1.0;
        QTest::newRow("zh-CN") << QStringLiteral("zh-CN") << 1.0;
    }
    void voiceTestUsesTheLanguageSettings()
    {
        QFETCH(QString, language);
        QFETCH(double, rate);
        m_s.state->setEnSpeechRate(0.0);
        m_s.state->setCnSpeechRate(1.0);
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->testVoice(language);
        QTRY_COMPARE_WITH_TIMEOUT(m_service->engine()->applied().rate, rate, 30000);
        // The engine may be done with the sample already: the end comes either way.
        m_service->stop();
        QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 30000);
    }

    // flite has no Chinese voice: a Chinese text with no stored voice it has fails with a line
    // saying so, rather than going to an English voice that cannot read it; English still reads.
    void chineseWithoutAVoiceFailsWithItsLine()
    {
        m_s.state->setCnVoiceIdentifier(AppState::kDefaultCnVoice);
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speak(QStringLiteral("我们好"));
        QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 30000);
        QCOMPARE(ends.failures, QStringList{TTSService::noVoiceText(TTSService::kChinese)});
        QVERIFY(!m_service->isActive());

        SpeechEnds english;
        english.own(*m_service);
        m_service->speak(QStringLiteral("Hello."));
        QTRY_COMPARE_WITH_TIMEOUT(english.total(), 1, 60000);
        QCOMPARE(english.finished, 1);
    }

    void emptyTextEndsAtOnce()
    {
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speak(QStringLiteral("  "));
        QCOMPARE(ends.total(), 0); // never before the call returns
        QTRY_COMPARE_WITH_TIMEOUT(ends.finished, 1, 10000);
    }
};

TEGU_TEST_MAIN(TestTTSSystem)
#include "test_tts_system.moc"
