// The application's own wiring of speech: a message row's read-aloud press reaches the speech
// service on the application's state, which posts to the custom speech service (a loopback
// server) and ends the row's speaking mark, the row saying why it failed; with the system
// voices, no sound server and a speech-dispatcher that takes the connection and never answers,
// the window's thread stays free, the audio page lists its voices at once, and the press fails
// with its line in the row and can be made again.

#include "common/qt_warnings.h"
#include "common/loopback_server.h"
#include "common/records.h"
#include "common/test_main.h"
#include "common/unix_socket_daemon.h"
#include "state/app_state_test_support.h"

#include "app/speech_wiring.h"
#include "app/tegu_app.h"
#include "speech/tts_service.h"
#include "views/message/message_row_model.h"
#include "views/message/speech_service.h"
#include "views/settings/audio_settings_page.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <atomic>
#include <unistd.h>

using namespace tegu;
using namespace tegu::test;

namespace {

// A hung speech-dispatcher: it accepts connections and never answers; it closes them after
// holdMs (so that a client blocked on it comes back) or when it goes.
std::function<void(UnixSocketDaemon&)> mute(int holdMs)
{
    return [holdMs](UnixSocketDaemon& daemon) {
        QElapsedTimer held;
        held.start();
        std::vector<int> taken;
        while (!daemon.stopping() && held.elapsed() < holdMs)
            if (const int fd = daemon.accepted(); fd >= 0)
                taken.push_back(fd);
        for (int fd : taken)
            close(fd);
    };
}

// The longest time the main thread went without running its timers.
class MainThreadWatch {
public:
    MainThreadWatch()
    {
        m_clock.start();
        QObject::connect(&m_tick, &QTimer::timeout, [this] { note(); });
        m_tick.start(10);
    }
    qint64 longestGapMs()
    {
        note();
        return m_longest;
    }

private:
    void note()
    {
        const qint64 now = m_clock.elapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }
    QElapsedTimer m_clock;
    QTimer m_tick;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

} // namespace

class TestSpeechWiring : public QObject, AppStateHarness {
    Q_OBJECT

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void rowSpeaksThroughTheCustomService()
    {
        LoopbackServer server;
        QVERIFY(server.listen());
        server.route(QStringLiteral("/tts"), ScriptedReply::text("not audio", 200, "text/plain"));
        const Message answer = message(Message::MessageRole::assistant, QStringLiteral("Read me aloud."));
        const ChatSession s = session(QStringLiteral("s"), {answer});
        AppState& state = stateWithSessions({s}, true);
        CustomTTSSettings service{QUuid::createUuid(), QStringLiteral("本地"), server.url(QStringLiteral("/tts")), {},
                                  QStringLiteral("{\"text\": \"{{text}}\"}"), {}, {}, {}};
        state.setCustomTTSSettings({service});
        state.setTtsProvider(AppState::TTSProvider::custom);
        {
            TeguApp app(state);
            QCOMPARE(&SpeechRegistry::service(), static_cast<SpeechServiceInterface*>(&app.speech()));
            MessageRowModel row(state);
            row.setMessage(answer);
            row.setConversationId(json::uuidText(s.id));
            row.toggleSpeech();
            QVERIFY(row.isSpeaking());
            QVERIFY(server.waitForRequests(1, 30000));
            QCOMPARE(QJsonDocument::fromJson(server.lastRequest().body).object().value(QStringLiteral("text")).toString(),
                     QStringLiteral("Read me aloud."));
            // The answer is no audio: the run ends, the row is no longer marked and says why.
            QTRY_VERIFY_WITH_TIMEOUT(!row.isSpeaking(), 30000);
            QVERIFY(!app.speech().service().isActive());
            QVERIFY2(row.speechFailureText().startsWith(QStringLiteral("播放音频文件失败")),
                     qPrintable(row.speechFailureText()));
        }
        closeState();
    }

    void systemVoiceWithAHungDispatcherLeavesTheWindowFree()
    {
        QTemporaryDir dir;
        const QString socket = dir.filePath(QStringLiteral("speechd.sock"));
        UnixSocketDaemon dispatcher(socket, mute(20000));
        QVERIFY(dispatcher.listening());
        qputenv("SPEECHD_ADDRESS", ("unix_socket:" + socket).toUtf8());
        // No sound server either: the engine tried after the dispatcher has no output, so each
        // press ends at once once the engine is there.
        qputenv("PULSE_SERVER", ("unix:" + dir.filePath(QStringLiteral("no-sound-server"))).toUtf8());
        const Message answer = message(Message::MessageRole::assistant, QStringLiteral("Read me aloud."));
        const ChatSession s = session(QStringLiteral("s"), {answer});
        AppState& state = stateWithSessions({s}, true);
        state.setTtsProvider(AppState::TTSProvider::apple);
        {
            TeguApp app(state);
            MainThreadWatch watch;
            // The audio page's voice lists answer at once, empty while the engine is made.
            AudioSettingsPage page(state);
            QCOMPARE(page.voiceOptions(TTSService::kChinese), QStringList());
            MessageRowModel row(state);
            row.setMessage(answer);
            row.setConversationId(json::uuidText(s.id));
            row.toggleSpeech();
            QVERIFY(row.isSpeaking());
            QTRY_VERIFY_WITH_TIMEOUT(!row.isSpeaking(), 60000);
            QCOMPARE(row.speechFailureText(), TTSService::kNoOutputText);
            QVERIFY2(watch.longestGapMs() < 2000, qPrintable(QString::number(watch.longestGapMs())));
            // The button is usable: a press speaks again rather than only stopping.
            row.toggleSpeech();
            QVERIFY(row.isSpeaking());
            QCOMPARE(row.speechFailureText(), QString());
            QTRY_VERIFY_WITH_TIMEOUT(!row.isSpeaking(), 30000);
            QCOMPARE(row.speechFailureText(), TTSService::kNoOutputText);
            QVERIFY2(watch.longestGapMs() < 2000, qPrintable(QString::number(watch.longestGapMs())));
        }
        qunsetenv("SPEECHD_ADDRESS");
        closeState();
    }
};

TEGU_TEST_GUI_MAIN(TestSpeechWiring)
#include "test_speech_wiring.moc"
