// How a reading by the speech helper ends when something it needs is gone: the sound server
// going away in the middle of a reading fails it with its line (the helper once said it had
// finished); a helper missing from beside the program fails the press with that reason, and
// nothing is run from anywhere else. The missing helper is this test's own executable linked
// into a folder without one, run in a phase.

#include "common/isolated_home.h"
#include "common/qt_warnings.h"
#include "null_audio_sink.h"
#include "speech_test_support.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <unistd.h>

using namespace tegu;
using namespace tegu::test;

namespace {
constexpr char kPhaseVariable[] = "TEGU_SPEECH_HELPER_PHASE";
const QString kLongText = QStringLiteral(
    "This answer is long enough to be still speaking when the sound server goes away, and it goes on "
    "for a while so that the outage comes in the middle of it.");

// A press with the helper missing: says how it ended.
int missingHelperPhase(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    SpeechState s;
    TTSService service(*s.state, realEngine(QStringLiteral("flite")));
    SpeechEnds ends;
    ends.own(service);
    service.speak(QStringLiteral("Hello there."));
    if (!QTest::qWaitFor([&] { return ends.total() == 1; }, 60000))
        return 2;
    std::printf("ENDED finished=%d failures=%s\n", ends.finished, qPrintable(ends.failures.join(QLatin1Char('|'))));
    std::fflush(stdout);
    return 0;
}
} // namespace

class TestSpeechHelperEnds : public QObject {
    Q_OBJECT
    NullAudioSink m_sink;
    SpeechState m_s;

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QVERIFY(m_sink.start());
    }

    void aReadingCutByTheSoundServerFailsWithItsLine()
    {
        TTSService service(*m_s.state, realEngine(QStringLiteral("flite")));
        SpeechEnds ends;
        ends.own(service);
        service.speak(kLongText);
        QTRY_VERIFY_WITH_TIMEOUT(service.engine() && service.engine()->isSpeaking(), 60000);
        // Well into the reading, the server is killed: the helper then said the reading had
        // finished, or failed with a line that named nothing.
        QTest::qWait(1500);
        m_sink.kill();
        const bool ended = QTest::qWaitFor([&] { return ends.total() == 1; }, 60000);
        QVERIFY(m_sink.start());
        QVERIFY(ended);
        QCOMPARE(ends.finished, 0);
        QCOMPARE(ends.failures, QStringList{QStringLiteral("朗读失败：声音输出中断，朗读没有读完")});
    }

    void aMissingHelperFailsThePressWithItsReason()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString linked = folder.filePath(QStringLiteral("speech-test"));
        if (::link(QFile::encodeName(QCoreApplication::applicationFilePath()).constData(),
                   QFile::encodeName(linked).constData())
            != 0)
            QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), linked));
        QVERIFY(!QFileInfo::exists(folder.filePath(QStringLiteral("tegu-speech"))));
        QProcess phase;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kPhaseVariable), QStringLiteral("missing"));
        phase.setProcessEnvironment(env);
        phase.setProcessChannelMode(QProcess::MergedChannels);
        phase.start(linked, {});
        QVERIFY(phase.waitForFinished(90000));
        const QByteArray out = phase.readAll();
        QVERIFY2(phase.exitStatus() == QProcess::NormalExit && phase.exitCode() == 0, out.constData());
        QVERIFY2(out.contains("ENDED finished=0 failures=无法启动语音合成进程\n"), out.constData());
    }
};

int main(int argc, char** argv)
{
    tegu::test::IsolatedHome isolatedHome;
    if (qgetenv(kPhaseVariable) == "missing")
        return missingHelperPhase(argc, argv);
    QCoreApplication app(argc, argv);
    TestSpeechHelperEnds tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_speech_helper_ends.moc"
