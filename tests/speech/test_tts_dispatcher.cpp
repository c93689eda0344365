// The system voices through a real speech-dispatcher with espeak-ng, its sound on a null
// sink: the Mandarin voices listed as the Chinese ones, a Chinese text handed to a Mandarin
// voice in language "zh" (the daemon's own record of what its module got), English to an
// English voice, and a stopped utterance followed by one spoken to its end.

#include "common/test_main.h"
#include "null_audio_sink.h"
#include "speech_dispatcher_daemon.h"
#include "speech_test_support.h"

using namespace tegu;
using namespace tegu::test;

namespace {
const QString kLongChinese = QStringLiteral("我们今天在这里说一段很长的话，这段话要说很久很久，"
                                            "足够让停止在它还在说的时候到来。");
} // namespace

class TestTTSDispatcher : public QObject {
    Q_OBJECT
    NullAudioSink m_sink;
    SpeechDispatcherDaemon m_daemon;
    SpeechState m_s;
    std::unique_ptr<TTSService> m_service;

    QStringList names(const QList<TTSService::Voice>& voices)
    {
        QStringList out;
        for (const TTSService::Voice& v : voices)
            out << v.name;
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_sink.start());
        QVERIFY(m_daemon.start());
        m_service = std::make_unique<TTSService>(*m_s.state, realEngine(QStringLiteral("speechd")));
        QSignalSpy voices(m_service.get(), &TTSService::voicesChanged);
        // A look at the lists starts the engine and answers at once.
        QVERIFY(m_service->availableChineseVoices().isEmpty());
        QVERIFY(voices.wait(40000));
        QVERIFY(m_service->engine());
        QCOMPARE(m_service->engine()->name(), QStringLiteral("speechd"));
        // The connection opens without the long list of voices: a list shown asks for it.
        QVERIFY(m_service->availableChineseVoices().isEmpty());
        QVERIFY(m_service->loadingVoices());
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->loadingVoices(), 40000);
    }
    void cleanupTestCase() { m_service.reset(); }
    void cleanup()
    {
        m_service->stop();
        QVERIFY(!m_service->isActive());
    }

    // espeak-ng's Mandarin voices ("cmn", "cmn-latn-pinyin") are the Chinese list, its
    // American ones the English list; Cantonese and the voices' variants are left out.
    void listsTheMandarinVoicesAsChinese()
    {
        const QList<TTSService::Voice> chinese = m_service->availableChineseVoices();
        QVERIFY2(names(chinese).contains(QStringLiteral("Chinese (Mandarin, latin as English)")),
                 qPrintable(names(chinese).join(", ")));
        for (const TTSService::Voice& v : chinese) {
            QVERIFY2(v.name.contains(QStringLiteral("Mandarin")), qPrintable(v.name));
            QVERIFY(!v.name.contains(QLatin1Char('+')));
            QCOMPARE(v.identifier, QStringLiteral("speechd/zh-CN/") + v.name);
        }
        const QList<TTSService::Voice> english = m_service->availableEnglishVoices();
        QVERIFY2(names(english).contains(QStringLiteral("English (America)")), qPrintable(names(english).join(", ")));
        for (const TTSService::Voice& v : english)
            QCOMPARE(v.identifier, QStringLiteral("speechd/en-US/") + v.name);
    }

    // The text's language picks the voice: the stored one when the daemon has it, else the
    // language's first; the daemon hands the module that voice and the language.
    void textReachesTheVoiceOfItsLanguage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("storedVoice");
        QTest::addColumn<QString>("voice");
        QTest::addColumn<QString>("language");
        const QString mandarin = QStringLiteral("Chinese (Mandarin, latin as English)");
        const QString pinyin = QStringLiteral("Chinese (Mandarin, latin as Pinyin)");
        QTest::newRow("chinese, a voice of another system")
            << QStringLiteral("你好，我们今天很好。") << AppState::kDefaultCnVoice << mandarin << QStringLiteral("zh");
        QTest::newRow("chinese, the stored mandarin voice")
            << QStringLiteral("这是中文。") << (QStringLiteral("speechd/zh-CN/") + pinyin) << pinyin << QStringLiteral("zh");
        QTest::newRow("english") << QStringLiteral("Hello there.") << AppState::kDefaultEnVoice
                                 << QStringLiteral("English (America)") << QStringLiteral("en");
    }
    void textReachesTheVoiceOfItsLanguage()
    {
        QFETCH(QString, text);
        QFETCH(QString, storedVoice);
        QFETCH(QString, voice);
        QFETCH(QString, language);
        m_s.state->setCnVoiceIdentifier(storedVoice);
        m_s.state->setEnVoiceIdentifier(storedVoice);
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speak(text);
        QVERIFY(m_service->isActive());
        QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 60000);
        QCOMPARE(ends.finished, 1);
        QCOMPARE(m_daemon.lastModuleSetting(QStringLiteral("synthesis_voice")), voice);
        QCOMPARE(m_daemon.lastModuleSetting(QStringLiteral("language")), language);
    }

    void stoppedUtteranceIsFollowedByOneSpokenToTheEnd()
    {
        SpeechEnds first;
        first.own(*m_service);
        m_service->speak(kLongChinese);
        QTRY_VERIFY_WITH_TIMEOUT(m_service->engine()->isSpeaking(), 60000);
        m_service->stop();
        QCOMPARE(first.total(), 0); // never before the call returns
        QTRY_COMPARE(first.cancelled, 1);
        QVERIFY(!m_service->isActive());

        SpeechEnds second;
        second.own(*m_service);
        m_service->speak(QStringLiteral("你好。"));
        QTRY_COMPARE_WITH_TIMEOUT(second.total(), 1, 60000);
        QCOMPARE(second.finished, 1);
        // The stopped utterance's own end reached no one.
        QTest::qWait(200);
        QCOMPARE(first.total(), 1);
    }
};

TEGU_TEST_MAIN(TestTTSDispatcher)
#include "test_tts_dispatcher.moc"
