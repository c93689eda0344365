// A speech-dispatcher that hangs (stopped: its socket takes connections and nothing answers),
// with flite as its fallback as the app has them, on a null sink: each press gives up on the
// daemon after the app's deadline and flite reads; once the daemon goes on, the next press
// reaches it, a Chinese answer is read by the daemon's Mandarin voice, and the lists are the
// daemon's again.

#include "common/test_main.h"
#include "null_audio_sink.h"
#include "platform/speech_dispatcher.h"
#include "speech_dispatcher_daemon.h"
#include "speech_test_support.h"

using namespace tegu;
using namespace tegu::test;

class TestTTSDispatcherFallback : public QObject {
    Q_OBJECT
    NullAudioSink m_sink;
    SpeechDispatcherDaemon m_daemon;
    SpeechState m_s;
    std::unique_ptr<TTSService> m_service;

    // Presses read-aloud on the text and waits for its end; the engine that took it.
    QString press(const QString& text, SpeechEnds& ends)
    {
        ends.own(*m_service);
        m_service->speak(text);
        if (!QTest::qWaitFor([&] { return ends.total() == 1; }, 60000))
            return {};
        return m_service->engine() ? m_service->engine()->name() : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_sink.start());
        QVERIFY(m_daemon.start());
        // The app's engines and deadline.
        m_service = std::make_unique<TTSService>(*m_s.state);
    }
    void cleanupTestCase() { m_service.reset(); }

    void hungDaemonFallsBackUntilItGoesOn()
    {
        m_daemon.pause();
        SpeechEnds english;
        QCOMPARE(press(QStringLiteral("Hello there."), english), QStringLiteral("flite"));
        QCOMPARE(english.finished, 1);
        // flite has no Chinese voice.
        SpeechEnds chinese;
        QCOMPARE(press(QStringLiteral("你好，我们今天很好。"), chinese), QStringLiteral("flite"));
        QCOMPARE(chinese.failures, QStringList{TTSService::noVoiceText(TTSService::kChinese)});

        m_daemon.resume();
        // Back once it answers again (a connection of the test's own, with room for a loaded
        // machine): the press then must not take flite.
        {
            SpeechDispatcher answering(60000);
            QSignalSpy opened(&answering, &SpeechDispatcher::opened);
            QVERIFY(opened.wait(60000));
        }
        SpeechEnds back;
        QCOMPARE(press(QStringLiteral("这是守护进程回来以后的回答。"), back), QStringLiteral("speechd"));
        QCOMPARE(back.failures, QStringList());
        QCOMPARE(back.finished, 1);
        QCOMPARE(m_daemon.lastModuleSetting(QStringLiteral("language")), QStringLiteral("zh"));

        // The lists are the daemon's.
        m_service->availableChineseVoices();
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->loadingVoices(), 40000);
        QStringList chineseVoices;
        for (const TTSService::Voice& v : m_service->availableChineseVoices())
            chineseVoices << v.identifier;
        QVERIFY2(chineseVoices.contains(QStringLiteral("speechd/zh-CN/Chinese (Mandarin, latin as English)")),
                 qPrintable(chineseVoices.join(", ")));
    }
};

TEGU_TEST_MAIN(TestTTSDispatcherFallback)
#include "test_tts_dispatcher_fallback.moc"
