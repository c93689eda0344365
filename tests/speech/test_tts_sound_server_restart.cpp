// flite while the sound server goes away and comes back, over and over in one process: the
// server stopped while nothing speaks, while a text is being spoken, and with a press during
// the outage. No cycle crashes, a press during the outage ends, and the first press after the
// server is back is heard on its sink. Each outage outlasts Qt's own attempts to reconnect.

#include "common/test_main.h"
#include "null_audio_sink.h"
#include "sink_listener.h"
#include "speech_test_support.h"

using namespace tegu;
using namespace tegu::test;

namespace {
// Longer than Qt's sound output goes on trying to reach a server that went (about 6 s).
constexpr int kOutageMs = 7000;
const QString kHeardText = QStringLiteral("Hello there, the sound server is here.");
const QString kLongText = QStringLiteral(
    "This answer is long enough to be still speaking when the sound server goes away, and it goes on "
    "for a while so that the outage comes in the middle of it.");
} // namespace

class TestTTSSoundServerRestart : public QObject {
    Q_OBJECT
    NullAudioSink m_sink;
    SpeechState m_s;
    std::unique_ptr<TTSService> m_service;

    // A press on the text, waited for to its end.
    SpeechEnds press(const QString& text)
    {
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speak(text);
        [[maybe_unused]] const bool ended = QTest::qWaitFor([&] { return ends.total() == 1; }, 60000);
        return ends;
    }

    bool heard(const QString& label)
    {
        return heardOnSink(label, [this] { return press(kHeardText); });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_sink.start());
        m_service = std::make_unique<TTSService>(*m_s.state, realEngine(QStringLiteral("flite")));
        // The engine has played before the first outage.
        QVERIFY(heard(QStringLiteral("before any outage")));
    }
    void cleanupTestCase() { m_service.reset(); }

    void twentyOutages()
    {
        for (int cycle = 1; cycle <= 20; ++cycle) {
            const QString label = QStringLiteral("cycle %1").arg(cycle);
            switch (cycle % 3) {
            case 0: // while nothing speaks
                m_sink.stop();
                QTest::qWait(kOutageMs);
                break;
            case 1: { // in the middle of a text
                SpeechEnds ends;
                ends.own(*m_service);
                m_service->speak(kLongText);
                QTRY_VERIFY_WITH_TIMEOUT(m_service->engine() && m_service->engine()->isSpeaking(), 60000);
                m_sink.stop();
                // The text ends somehow: cut, failed or spoken to an end no one heard.
                QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 90000);
                QTest::qWait(kOutageMs);
                break;
            }
            case 2: { // a press while the server is gone
                m_sink.stop();
                QTest::qWait(kOutageMs);
                const SpeechEnds ends = press(kHeardText);
                QCOMPARE(ends.failures, QStringList{TTSService::kNoOutputText});
                break;
            }
            }
            QVERIFY2(m_sink.start(), qPrintable(label));
            QVERIFY2(heard(label), qPrintable(label));
        }
    }
};

TEGU_TEST_MAIN(TestTTSSoundServerRestart)
#include "test_tts_sound_server_restart.moc"
