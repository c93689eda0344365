// The real player on a null sound sink: a WAV file loads and plays to its end, a file that is
// not audio fails to load; and the custom service with this player plays its audio to the end.
// Presses while the sound server is gone fail and leave no threads or sockets behind.

#include "common/loopback_server.h"
#include "common/test_main.h"
#include "null_audio_sink.h"
#include "speech_test_support.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <unistd.h>

using namespace tegu;
using namespace tegu::test;

class TestMediaAudioPlayer : public QObject {
    Q_OBJECT
    NullAudioSink m_sink;
    QTemporaryDir m_dir;
    QString m_wav;

    // The custom service answering with the WAV file, on `server`, as the only one of `s`.
    bool serveTheWav(LoopbackServer& server, SpeechState& s, CustomTTSSettings& record) const
    {
        QFile wav(m_wav);
        if (!wav.open(QIODevice::ReadOnly) || !server.listen())
            return false;
        server.route(QStringLiteral("/tts"), ScriptedReply::text(wav.readAll(), 200, "audio/wav"));
        record = CustomTTSSettings{QUuid::createUuid(), QStringLiteral("本地"), server.url(QStringLiteral("/tts")), {},
                                   QStringLiteral("{\"text\": \"{{text}}\"}"), {}, {}, {}};
        s.state->setCustomTTSSettings({record});
        return true;
    }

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
        LoopbackServer server;
        SpeechState s;
        CustomTTSSettings record;
        QVERIFY(serveTheWav(server, s, record));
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

    // Six presses of the custom service while the sound server is gone: each fails, and once
    // the server is back the process holds no more threads or sockets than before them (each
    // press once left two of each for good); the next press plays.
    void pressesWhileTheSoundServerIsGoneLeaveNothing()
    {
        LoopbackServer server;
        SpeechState s;
        CustomTTSSettings record;
        QVERIFY(serveTheWav(server, s, record));
        TTSService service(*s.state, QStringLiteral("none"));
        int presses = 0;
        const auto press = [&] {
            SpeechEnds ends;
            ends.own(service);
            // A text of its own each time: nothing comes from the audio cache.
            service.speakWithCustomService(QStringLiteral("press %1").arg(++presses),
                                           QUuid::createUuid().toString(QUuid::WithoutBraces),
                                           QUuid::createUuid().toString(QUuid::WithoutBraces));
            [[maybe_unused]] const bool ended = QTest::qWaitFor([&] { return ends.total() == 1; }, 60000);
            return ends;
        };
        // The media backend's own threads come with the first player.
        QCOMPARE(press().finished, 1);
        QTest::qWait(500);
        const int threads = threadCount();
        const int sockets = socketCount();

        m_sink.stop();
        for (int i = 0; i < 6; ++i) {
            const SpeechEnds ends = press();
            QCOMPARE(ends.finished, 0);
            QCOMPARE(ends.failures.size(), 1);
        }
        QVERIFY(m_sink.start());
        QTest::qWait(500);
        QVERIFY2(threadCount() <= threads + 1, qPrintable(QStringLiteral("%1 → %2").arg(threads).arg(threadCount())));
        QVERIFY2(socketCount() <= sockets + 1, qPrintable(QStringLiteral("%1 → %2").arg(sockets).arg(socketCount())));
        QCOMPARE(press().finished, 1);
    }

private:
    static int threadCount() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }
    static int socketCount()
    {
        int sockets = 0;
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char target[64] = {};
            if (::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof target - 1) > 0
                && QByteArray(target).startsWith("socket:"))
                ++sockets;
        }
        return sockets;
    }
};

TEGU_TEST_MAIN(TestMediaAudioPlayer)
#include "test_media_audio_player.moc"
