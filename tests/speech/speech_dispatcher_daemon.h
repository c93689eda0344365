#pragma once
// A speech-dispatcher daemon for one test process, with the installed espeak-ng module, in a
// folder of its own; it logs what it hands its modules, and this process reaches it through
// SPEECHD_ADDRESS. Its sound goes where this process's PULSE_SERVER says (a null sink, or
// nowhere). It can be killed and started again at the same address, or stopped and continued;
// it is ended with the object.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <signal.h>
#include <sys/prctl.h>

namespace tegu::test {

class SpeechDispatcherDaemon {
public:
    ~SpeechDispatcherDaemon()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            resume();
            m_daemon.terminate();
            if (!m_daemon.waitForFinished(5000)) {
                m_daemon.kill();
                m_daemon.waitForFinished(5000);
            }
        }
        qunsetenv("SPEECHD_ADDRESS");
    }

    // True once the daemon waits for clients.
    bool start()
    {
        const QString runtime = m_dir.filePath(QStringLiteral("run"));
        QDir().mkpath(runtime);
        QDir().mkpath(m_dir.filePath(QStringLiteral("log")));
        // A restart's log starts empty: the last run's "waiting for clients" is not this one's.
        QFile::remove(logPath());
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString socket = runtime + QStringLiteral("/speechd.sock");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_dir.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        m_daemon.setProcessEnvironment(env);
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.setStandardOutputFile(QProcess::nullDevice());
        // Killed, not asked, when this process ends first: a stopped daemon would keep the
        // request to end until it went on, which it never would.
        m_daemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // Log level 5 records the settings each message goes to its module with.
        m_daemon.start(QStringLiteral("speech-dispatcher"),
                       {QStringLiteral("--run-single"), QStringLiteral("--timeout"), QStringLiteral("0"),
                        QStringLiteral("--log-level"), QStringLiteral("5"), QStringLiteral("--log-dir"),
                        m_dir.filePath(QStringLiteral("log")), QStringLiteral("--communication-method"),
                        QStringLiteral("unix_socket"), QStringLiteral("--socket-path"), socket});
        if (!m_daemon.waitForStarted(10000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (!log().contains(QStringLiteral("waiting for clients")) && timer.elapsed() < 60000
               && m_daemon.state() == QProcess::Running)
            QTest::qWait(100);
        if (!log().contains(QStringLiteral("waiting for clients")))
            return false;
        qputenv("SPEECHD_ADDRESS", ("unix_socket:" + socket).toUtf8());
        return true;
    }

    // Kills the daemon as a crash would (its clients' connections close); start() then brings
    // it back at the same address.
    void kill()
    {
        m_daemon.kill();
        m_daemon.waitForFinished(10000);
    }

    // Stops the daemon as a hung one is (it keeps its socket and answers nothing), and lets
    // it go on.
    void pause() { signal(SIGSTOP); }
    void resume() { signal(SIGCONT); }

    QString logPath() const { return m_dir.filePath(QStringLiteral("log/speech-dispatcher.log")); }
    QString log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The value of "key=" in the last settings the daemon handed a module.
    QString lastModuleSetting(const QString& key) const
    {
        const QRegularExpression line(QStringLiteral("^") + QRegularExpression::escape(key) + QStringLiteral("=(.*)$"),
                                      QRegularExpression::MultilineOption);
        QString value;
        for (auto it = line.globalMatch(log()); it.hasNext();)
            value = it.next().captured(1).trimmed();
        return value;
    }

private:
    void signal(int number)
    {
        // Never 0, which would signal this whole process group.
        if (const qint64 pid = m_daemon.processId(); pid > 0)
            ::kill(pid_t(pid), number);
    }

    QTemporaryDir m_dir;
    QProcess m_daemon;
};

} // namespace tegu::test
