// System speech with no audio output at all (no sound server, no card): a real
// speech-dispatcher then takes an utterance and never reports its end. Each press fails at once
// with a clear line, and a press after that failure speaks again, with the same end; once a
// sound server comes (after the app and the daemon started), the next press speaks.

#include "common/test_main.h"
#include "null_audio_sink.h"
#include "platform/log.h"
#include "speech_dispatcher_daemon.h"
#include "speech_test_support.h"

using namespace tegu;
using namespace tegu::test;

class TestTTSNoOutput : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    NullAudioSink m_sink;
    SpeechDispatcherDaemon m_daemon;
    SpeechState m_s;
    std::unique_ptr<TTSService> m_service;

private slots:
    void initTestCase()
    {
        // A sound server that is not there, for this process and the daemon alike.
        qputenv("PULSE_SERVER", ("unix:" + soundServerSocket()).toUtf8());
        QVERIFY(m_daemon.start());
        m_service = std::make_unique<TTSService>(*m_s.state, realEngine(QStringLiteral("speechd")));
        QSignalSpy voices(m_service.get(), &TTSService::voicesChanged);
        m_service->availableChineseVoices();
        QVERIFY(voices.wait(40000));
        QCOMPARE(m_service->engine()->name(), QStringLiteral("speechd"));
    }
    void cleanupTestCase() { m_service.reset(); }
    QString soundServerSocket() const { return m_dir.filePath(QStringLiteral("sound-server")); }

    void eachPressEndsAtOnce_data()
    {
        QTest::addColumn<bool>("voiceTest");
        QTest::newRow("answer") << false;
        QTest::newRow("voice test after a failure") << true;
        QTest::newRow("answer after a failure") << false;
    }
    void eachPressEndsAtOnce()
    {
        QFETCH(bool, voiceTest);
        LogCapture log;
        SpeechEnds ends;
        ends.own(*m_service);
        if (voiceTest)
            m_service->testVoice(TTSService::kChinese);
        else
            m_service->speak(QStringLiteral("你好，我们今天很好。"));
        QCOMPARE(ends.total(), 0); // never before the call returns
        QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 30000);
        QCOMPARE(ends.failures, QStringList{TTSService::kNoOutputText});
        QVERIFY(!m_service->isActive());
        QVERIFY2(log.contains(QStringLiteral("没有音频输出设备")), qPrintable(log.lines().join('\n')));
    }

    // The sound server starts where this process and the daemon look for it: the output is
    // looked for again at the press, found, and the text is spoken to its end.
    void soundServerThatComesLaterIsFound()
    {
        QVERIFY(m_sink.start(soundServerSocket()));
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speak(QStringLiteral("你好，我们今天很好。"));
        QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 60000);
        QCOMPARE(ends.failures, QStringList());
        QCOMPARE(ends.finished, 1);
    }
};

TEGU_TEST_MAIN(TestTTSNoOutput)
#include "test_tts_no_output.moc"
