// The real player on a null sound sink: a WAV file loads and plays to its end, a file that is
// not audio fails to load; and the custom service with this player plays its audio to the end.

#include "common/loopback_server.h"
#include "common/test_main.h"
#include "null_audio_sink.h"
#include "speech_test_support.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>

using namespace tegu;
using namespace tegu::test;

class TestMediaAudioPlayer : public QObject {
    Q_OBJECT
    NullAudioSink m_sink;
    QTemporaryDir m_dir;
    QString m_wav;

private slots:
    void initTestCase()
    {
        QVERIFY(m_sink.start());
        m_wav = m_dir.filePath(QStringLiteral("hello.wav"));
        QCOMPARE(QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), m_wav, QStringLiteral("hi")}), 0);
    }

    void playsAudioToTheEnd()
    {
        MediaAudioPlayer player;
        QSignalSpy loaded(&player, &AudioPlayer::loaded);
        QSignalSpy finished(&player, &AudioPlayer::finished);
        QSignalSpy failed(&player, &AudioPlayer::failed);
        player.load(m_wav);
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 30000);
        player.play();
        QTRY_VERIFY_WITH_TIMEOUT(player.isPlaying() || finished.size() == 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
        QCOMPARE(failed.size(), 0);
        QVERIFY(!player.isPlaying());
    }

    void rejectsWhatIsNotAudio()
    {
        const QString page = m_dir.filePath(QStringLiteral("page.mp3"));
        QFile file(page);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<html><body>502 Bad Gateway</body></html>");
        file.close();
        MediaAudioPlayer player;
        QSignalSpy loaded(&player, &AudioPlayer::loaded);
        QSignalSpy failed(&player, &AudioPlayer::failed);
        player.load(page);
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 60000);
        QCOMPARE(loaded.size(), 0);
    }

    // The service's own player: the answer's audio plays to its end, then the run finishes.
    void customServicePlaysThroughTheRealPlayer()
    {
        QFile wav(m_wav);
        QVERIFY(wav.open(QIODevice::ReadOnly));
        LoopbackServer server;
        QVERIFY(server.listen());
        server.route(QStringLiteral("/tts"), ScriptedReply::text(wav.readAll(), 200, "audio/wav"));
        SpeechState s;
        CustomTTSSettings record{QUuid::createUuid(), QStringLiteral("本地"), server.url(QStringLiteral("/tts")), {},
                                 QStringLiteral("{\"text\": \"{{text}}\"}"), {}, {}, {}};
        s.state->setCustomTTSSettings({record});
        TTSService service(*s.state, QStringLiteral("none"));
        SpeechEnds ends;
        ends.own(service);
        const QString session = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString message = QUuid::createUuid().toString(QUuid::WithoutBraces);
        service.speakWithCustomService(QStringLiteral("hi"), message, session);
        QTRY_VERIFY_WITH_TIMEOUT(service.isActive(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 60000);
        QCOMPARE(ends.finished, 1);
        QVERIFY(!service.isActive());
        QVERIFY(QFileInfo::exists(TTSService::audioCachePath(session, message, QStringLiteral("hi"), record.id)));
    }
};

TEGU_TEST_MAIN(TestMediaAudioPlayer)
#include "test_media_audio_player.moc"
