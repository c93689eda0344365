// The warning check of the window tests: this program runs itself as a child whose test
// functions warn, and reads how the child's run ended.

#include "common/qt_warnings.h"
#include "common/test_main.h"

#include <QProcess>
#include <QThread>

namespace {
// Only the presence of this variable is tested, so its value does not matter: runChild sets it,
// and main then picks the child's role.
const char* const kChildVariable = "TEGU_QT_WARNINGS_CHILD";
} // namespace

// The child's run: one function per way a warning arrives.
class WarningChild : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs initTestCase even when the command line names a single function, so the check is
    // on for whichever function the parent asked for.
    void initTestCase() { tegu::test::failOnQtWarnings(); }
    void quiet() { qInfo("an information line is no warning"); }
    void warnsOnTheMainThread() { qWarning("a warning from the main thread"); }
    void criticalOnTheMainThread() { qCritical("a critical line"); }
    void warnsOnAnotherThread()
    {
        QThread* thread = QThread::create([] { qWarning("a warning from a worker"); });
        thread->start();
        // Waiting here means the warning has been raised before the main thread turns its event
        // loop below, and the thread has ended before it is deleted; Qt aborts when a running
        // QThread is destroyed.
        QVERIFY(thread->wait(10000));
        delete thread;
        QCoreApplication::processEvents(); // the main thread takes it over here
    }
};

class TestQtWarnings : public QObject {
    Q_OBJECT

    // The child's test log for one function, and whether that function passed.
    static std::pair<QByteArray, bool> runChild(const QString& function)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        // readAll reads standard output only, so merging brings in what the child writes to
        // standard error.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Given one function name as its argument, qExec runs that function alone, so the exit
        // code speaks for it.
        child.start(QCoreApplication::applicationFilePath(), {function});
        // Also false when the child could not start, which then counts as not passed.
        if (!child.waitForFinished(60000))
            return {"the child did not finish", false};
        const QByteArray log = child.readAll();
        // qExec returns the number of failed functions, so 0 is a pass; the exit code means
        // nothing after a crash, hence the test of the exit status.
        return {log, child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0};
    }

private slots:
    void aWarningFailsTheFunctionItHappensIn_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("no warning") << "quiet" << true << QByteArray("an information line is no warning");
        QTest::newRow("main thread") << "warnsOnTheMainThread" << false << QByteArray("a warning from the main thread");
        QTest::newRow("critical") << "criticalOnTheMainThread" << false << QByteArray("a critical line");
        QTest::newRow("worker thread") << "warnsOnAnotherThread" << false << QByteArray("a warning from a worker");
    }
    void aWarningFailsTheFunctionItHappensIn()
    {
        QFETCH(QString, function);
        QFETCH(bool, passes);
        QFETCH(QByteArray, logged);
        const auto [log, passed] = runChild(function);
        QVERIFY2(passed == passes, log.constData());
        QVERIFY2(log.contains(logged), log.constData()); // the message still reaches the log
        // The failure has to be booked on the function that warned. For the critical row the log
        // must name WarningChild::criticalOnTheMainThread() and end that line's text with "a
        // critical line".
        if (!passes)
            QVERIFY2(log.contains("FAIL!  : WarningChild::" + function.toUtf8() + "() Qt warning not on the allow list: "
                                  + logged),
                     log.constData());
    }

    void theAllowListIsNarrow()
    {
        QVERIFY(!tegu::test::isAllowedQtWarning(QStringLiteral("")));
        QVERIFY(!tegu::test::isAllowedQtWarning(QStringLiteral("qrc:/x.qml:5: Binding loop detected for property \"message\"")));
        QVERIFY(!tegu::test::isAllowedQtWarning(QStringLiteral("Unable to assign [undefined] to bool")));
        QVERIFY(!tegu::test::isAllowedQtWarning(
            QStringLiteral("QNetworkReplyImplPrivate::error: Internal problem, this method must only be called once.")));
    }
};

int main(int argc, char** argv)
{
    tegu::test::IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    // Without this branch the child would look for a function such as "quiet" in TestQtWarnings,
    // which has none.
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        WarningChild child;
        return QTest::qExec(&child, argc, argv);
    }
    TestQtWarnings tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_qt_warnings.moc"
