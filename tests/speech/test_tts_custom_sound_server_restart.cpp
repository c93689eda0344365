// The custom speech service's player while the sound server goes away and comes back: gone
// while nothing plays, in the middle of an answer's audio, and with a press during the outage
// (which fails). The first press after the server is back is heard on its sink.

#include "common/loopback_server.h"
#include "common/test_main.h"
#include "null_audio_sink.h"
#include "sink_listener.h"
#include "speech_test_support.h"

#include <QProcess>

using namespace tegu;
using namespace tegu::test;

namespace {
// Longer than Qt's sound output goes on trying to reach a server that went (about 6 s).
constexpr int kOutageMs = 7000;
const QString kSpoken = QStringLiteral(
    "This answer is long enough to be still playing when the sound server goes away, and it goes on "
    "for a while so that the outage comes in the middle of it.");
} // namespace

class TestTTSCustomSoundServerRestart : public QObject {
    Q_OBJECT
    NullAudioSink m_sink;
    QTemporaryDir m_dir;
    LoopbackServer m_server;
    SpeechState m_s;
    std::unique_ptr<TTSService> m_service;
    int m_presses = 0;

    SpeechEnds press()
    {
        SpeechEnds ends;
        ends.own(*m_service);
        // a text of its own each time: nothing comes from the audio cache
        const QString text = QStringLiteral("press %1").arg(++m_presses);
        m_service->speakWithCustomService(text, QUuid::createUuid().toString(QUuid::WithoutBraces),
                                          QUuid::createUuid().toString(QUuid::WithoutBraces));
        [[maybe_unused]] const bool ended = QTest::qWaitFor([&] { return ends.total() == 1; }, 60000);
        return ends;
    }

    bool heard(const QString& label)
    {
        return heardOnSink(label, [this] { return press(); });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_sink.start());
        // A long answer's audio for the outage in its middle, a short one for every other press.
        for (const auto& [name, text] : {std::pair{"long.wav", kSpoken}, std::pair{"short.wav", QStringLiteral("hello there")}})
            QCOMPARE(QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), m_dir.filePath(name), text}), 0);
        QVERIFY(m_server.listen());
        m_server.handler = [this](const RecordedRequest& request, LoopbackExchange* exchange) {
            QFile file(m_dir.filePath(request.body.contains("long answer") ? "long.wav" : "short.wav"));
            if (!file.open(QIODevice::ReadOnly))
                return exchange->respond(500, "text/plain", "missing");
            exchange->respond(200, "audio/wav", file.readAll());
        };
        CustomTTSSettings record{QUuid::createUuid(), QStringLiteral("本地"), m_server.url(QStringLiteral("/tts")), {},
                                 QStringLiteral("{\"text\": \"{{text}}\"}"), {}, {}, {}};
        m_s.state->setCustomTTSSettings({record});
        m_service = std::make_unique<TTSService>(*m_s.state, QStringLiteral("none"));
        QVERIFY(heard(QStringLiteral("before any outage")));
    }
    void cleanupTestCase() { m_service.reset(); }

    void outages()
    {
        for (int cycle = 1; cycle <= 3; ++cycle) {
            const QString label = QStringLiteral("cycle %1").arg(cycle);
            switch (cycle) {
            case 1: // while nothing plays
                m_sink.stop();
                QTest::qWait(kOutageMs);
                break;
            case 2: { // in the middle of an answer
                SpeechEnds ends;
                ends.own(*m_service);
                m_service->speakWithCustomService(QStringLiteral("long answer"), QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                  QUuid::createUuid().toString(QUuid::WithoutBraces));
                SinkListener listener(qgetenv("PULSE_SERVER"));
                QTRY_VERIFY_WITH_TIMEOUT(listener.soundFrames() > 1000, 30000);
                m_sink.stop();
                // It ends somehow: cut, failed or played to an end no one heard.
                QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 90000);
                QTest::qWait(kOutageMs);
                break;
            }
            case 3: { // a press while the server is gone
                m_sink.stop();
                QTest::qWait(kOutageMs);
                const SpeechEnds ends = press();
                QCOMPARE(ends.finished, 0);
                QCOMPARE(ends.failures.size(), 1);
                break;
            }
            }
            QVERIFY2(m_sink.start(), qPrintable(label));
            QVERIFY2(heard(label), qPrintable(label));
        }
    }
};

TEGU_TEST_MAIN(TestTTSCustomSoundServerRestart)
#include "test_tts_custom_sound_server_restart.moc"
