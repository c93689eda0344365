// A real speech-dispatcher that goes away, with espeak-ng and a null sound sink: killed while
// the app is idle and started again, the next press speaks through the new daemon; killed
// while it speaks, the utterance ends at once with a line saying why, not when the time the
// text could take has run out.

#include "common/test_main.h"
#include "null_audio_sink.h"
#include "speech_dispatcher_daemon.h"
#include "speech_test_support.h"

#include <QElapsedTimer>

using namespace tegu;
using namespace tegu::test;

namespace {
const QString kLongChinese = QStringLiteral("我们今天在这里说一段很长的话，这段话要说很久很久，"
                                            "足够让说话的程序在它还在说的时候离开。");
} // namespace

class TestTTSDispatcherRestart : public QObject {
    Q_OBJECT
    NullAudioSink m_sink;
    SpeechDispatcherDaemon m_daemon;
    SpeechState m_s;
    std::unique_ptr<TTSService> m_service;

    // Speaks the text to its end; false when it ended any other way.
    bool spoken(const QString& text)
    {
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speak(text);
        if (!QTest::qWaitFor([&] { return ends.total() == 1; }, 60000))
            return false;
        if (ends.finished != 1)
            qWarning("ended %s", qPrintable(ends.failures.join(QStringLiteral(", "))));
        return ends.finished == 1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_sink.start());
        QVERIFY(m_daemon.start());
        // speech-dispatcher only: no other engine takes over and hides what became of it.
        m_service = std::make_unique<TTSService>(*m_s.state, realEngine(QStringLiteral("speechd")));
        QVERIFY(spoken(QStringLiteral("你好。")));
    }
    void cleanupTestCase() { m_service.reset(); }

    // Killed between two presses and started again: the next press reaches the new daemon.
    void restartedDaemonSpeaksAtTheNextPress()
    {
        m_daemon.kill();
        QVERIFY(m_daemon.start());
        QVERIFY(spoken(QStringLiteral("这是重新启动以后的第一句话。")));
        QCOMPARE(m_daemon.lastModuleSetting(QStringLiteral("language")), QStringLiteral("zh"));
    }

    // Killed while it speaks: the utterance fails within a second, with the reason.
    void daemonThatGoesWhileSpeakingEndsTheUtteranceAtOnce()
    {
        SpeechEnds ends;
        ends.own(*m_service);
        m_service->speak(kLongChinese);
        QTRY_VERIFY_WITH_TIMEOUT(m_service->engine() && m_service->engine()->isSpeaking(), 60000);
        QElapsedTimer gone;
        gone.start();
        m_daemon.kill();
        QTRY_COMPARE_WITH_TIMEOUT(ends.total(), 1, 1000);
        QVERIFY2(gone.elapsed() < 1000, qPrintable(QString::number(gone.elapsed())));
        QCOMPARE(ends.failures,
                 QStringList{TTSService::engineFailureText(QStringLiteral("speech-dispatcher 断开了连接"))});
        QVERIFY(!m_service->isActive());

        QVERIFY(m_daemon.start());
        QVERIFY(spoken(QStringLiteral("你好。")));
    }
};

TEGU_TEST_MAIN(TestTTSDispatcherRestart)
#include "test_tts_dispatcher_restart.moc"
