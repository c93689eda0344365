// flite with no sound server at the first press: the press fails at once with its line, and
// once a server starts (after the app and the press), the next presses are heard: their sound
// reaches the server's sink, not only the engine's word that it spoke. Qt's sound output is
// made once the server is there, never before it.

#include "common/test_main.h"
#include "null_audio_sink.h"
#include "sink_listener.h"
#include "speech_test_support.h"

using namespace tegu;
using namespace tegu::test;

class TestTTSLateSoundServer : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    NullAudioSink m_sink;
    SpeechState m_s;
    std::unique_ptr<TTSService> m_service;

    QString soundServerSocket() const { return m_dir.filePath(QStringLiteral("sound-server")); }

private slots:
    void initTestCase()
    {
        // A sound server that is not there yet.
        qputenv("PULSE_SERVER", ("unix:" + soundServerSocket()).toUtf8());
        m_service = std::make_unique<TTSService>(*m_s.state, realEngine(QStringLiteral("flite")));
    }
    void cleanupTestCase() { m_service.reset(); }

    void pressWithoutAServerFails()
    {
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speak(QStringLiteral("Hello."));
        QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 30000);
        QCOMPARE(ends.failures, QStringList{TTSService::kNoOutputText});
    }

    // The press after the server came, and the one after it, are spoken to their ends, and
    // heard. (Qt's flite fails some texts on the null sink with "Audio streaming error", however
    // old its server: the presses read one it plays.)
    void serverThatComesLaterIsHeard()
    {
        QVERIFY(m_sink.start(soundServerSocket()));
        for (int press = 1; press <= 2; ++press) {
            QVERIFY(heardOnSink(QStringLiteral("press %1").arg(press), [this] {
                SpeechEnds ends;
                ends.own(*m_service);
                m_service->speak(QStringLiteral("Hello there, the sound server is here."));
                [[maybe_unused]] const bool ended = QTest::qWaitFor([&] { return ends.total() == 1; }, 60000);
                return ends;
            }));
        }
    }
};

TEGU_TEST_MAIN(TestTTSLateSoundServer)
#include "test_tts_late_sound_server.moc"
