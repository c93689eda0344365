#pragma once
// A sound server for one test process: pulseaudio with a null sink, in a folder of its own,
// so that speech and audio playback run to their end on a machine without a sound card.
// This process reaches it through PULSE_SERVER; it is stopped with the object.

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <signal.h>
#include <sys/prctl.h>

#include <pulse/error.h>
#include <pulse/simple.h>

namespace tegu::test {

class NullAudioSink {
public:
    ~NullAudioSink()
    {
        stop();
        qunsetenv("PULSE_SERVER");
    }

    // Stops the server as a user's session does; start() with the same socket brings it back.
    void stop()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(5000)) {
                m_server.kill();
                m_server.waitForFinished(5000);
            }
        }
        // A start that found the last server's socket would not wait for its own.
        if (!m_socket.isEmpty())
            QFile::remove(m_socket);
    }

    // Kills the server, as a crash does: it says goodbye to no client.
    void kill()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
        stop();
    }

    // True once the server listens, at that socket (by default one of its own).
    bool start(QString socket = {})
    {
        const QString runtime = m_dir.filePath(QStringLiteral("run"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (socket.isEmpty())
            socket = runtime + QStringLiteral("/native");
        m_socket = socket;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_dir.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        // No session bus: with a display, the bus library starts one per display, and a second server
        // on it finds its bus name taken and exits.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("DISPLAY"));
        m_server.setProcessEnvironment(env);
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A test that crashes or times out leaves no server behind.
        m_server.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_server.start(QStringLiteral("pulseaudio"),
                       {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                        QStringLiteral("--disable-shm=yes"), QStringLiteral("--log-level=error"),
                        QStringLiteral("--load=module-null-sink sink_name=null"),
                        QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + socket});
        if (!m_server.waitForStarted(10000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (!QFileInfo::exists(socket) && timer.elapsed() < 30000 && m_server.state() == QProcess::Running)
            QTest::qWait(50);
        if (!QFileInfo::exists(socket))
            return false;
        qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
        // The socket is there before the server takes clients: on a busy machine a client that
        // comes at once is refused. Listening once to the sink's monitor says it serves.
        while (m_server.state() == QProcess::Running) {
            int error = 0;
            const QByteArray server = "unix:" + socket.toUtf8();
            const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
            if (pa_simple* probe = pa_simple_new(server.constData(), "tegu-test", PA_STREAM_RECORD, "null.monitor",
                                                 "probe", &spec, nullptr, nullptr, &error)) {
                pa_simple_free(probe);
                return true;
            }
            if (timer.elapsed() > 30000) {
                qWarning("the sound server takes no client: %s", pa_strerror(error));
                return false;
            }
            QTest::qWait(100);
        }
        return false;
    }

private:
    QTemporaryDir m_dir;
    QProcess m_server;
    QString m_socket;
};

} // namespace tegu::test
