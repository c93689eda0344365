// The application itself keeps what the operations made: the real executable starts and
// quits on an empty home, the state is changed through the operations, then the
// executable starts and quits again, and the state reads back unchanged.

#include "common/qt_warnings.h"
#include "common/test_main.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

class TestTeguRestart : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

    QProcessEnvironment env() const
    {
        QProcessEnvironment e = tegu::test::isolatedEnvironment(m_home.path());
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        e.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        return e;
    }

    // Starts the application, waits until its start-up has run (the MCP reconnection one
    // second after the state loaded), asks it to quit like the session would, and checks
    // it ended normally.
    bool runApplication()
    {
        QProcess tegu;
        tegu.setProcessEnvironment(env());
        tegu.setProcessChannelMode(QProcess::MergedChannels);
        tegu.start(QStringLiteral(TEGU_EXECUTABLE), {});
        if (!tegu.waitForStarted(10000))
            return false;
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (!out.contains("[MCP] 自动重连已连接的 MCP 服务") && t.elapsed() < 30000
               && tegu.state() == QProcess::Running) {
            tegu.waitForReadyRead(200);
            out += tegu.readAll();
        }
        if (!out.contains("[MCP] 自动重连已连接的 MCP 服务")) {
            qWarning().noquote() << "no start-up line:" << out.right(2000);
            tegu.kill();
            tegu.waitForFinished();
            return false;
        }
        tegu.terminate(); // SIGTERM: the application quits its loop and flushes the store
        if (!tegu.waitForFinished(20000)) {
            tegu.kill();
            tegu.waitForFinished();
            qWarning() << "the application did not quit";
            return false;
        }
        if (tegu.exitStatus() != QProcess::NormalExit || tegu.exitCode() != 0) {
            qWarning().noquote() << "exit" << tegu.exitCode() << tegu.readAll().right(2000);
            return false;
        }
        return true;
    }

    QJsonObject runProbe(const QString& mode)
    {
        QProcess probe;
        probe.setProcessEnvironment(env());
        probe.start(QStringLiteral(TEGU_STATE_PROBE), {mode});
        if (!probe.waitForFinished(60000) || probe.exitCode() != 0) {
            probe.kill();
            qWarning() << "probe failed" << probe.readAllStandardError();
            return {};
        }
        for (const QByteArray& line : probe.readAllStandardOutput().split('\n'))
            if (line.startsWith("STATE "))
                return QJsonDocument::fromJson(line.mid(6)).object();
        return {};
    }

private Q_SLOTS:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void stateSurvivesTheApplication()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(runApplication()); // first start on an empty home
        QVERIFY(QFile::exists(m_home.path() + QStringLiteral("/data/com.tegu/defaults.sqlite3")));

        const QJsonObject written = runProbe(QStringLiteral("write"));
        QVERIFY(!written.isEmpty());

        QVERIFY(runApplication()); // loads, starts up, quits
        QCOMPARE(runProbe(QStringLiteral("read")), written);
        QVERIFY(runApplication());
        QCOMPARE(runProbe(QStringLiteral("read")), written);
    }
};

TEGU_TEST_MAIN(TestTeguRestart)
#include "test_tegu_restart.moc"
