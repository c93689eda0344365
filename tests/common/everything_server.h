#pragma once
// The MCP reference server from npm (@modelcontextprotocol/server-everything) in one of its
// HTTP modes, "streamableHttp" or "sse", on a port of 127.0.0.1. The test target defines
// TEGU_PEERS_DIR (where the npm packages are installed) and TEGU_PEERS_SOURCE (the folder of
// everything.mjs) and requires the protocol_peers fixture that installs them.

#include "common/wait.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

namespace tegu::test {

inline const QString kPeersDir = QStringLiteral(TEGU_PEERS_DIR);
inline const QString kPeersSource = QStringLiteral(TEGU_PEERS_SOURCE);

inline bool everythingInstalled()
{
    return QFile::exists(kPeersDir + QStringLiteral("/node_modules/@modelcontextprotocol/server-everything/package.json"));
}

inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One run of the reference server; stopped when destroyed.
class EverythingServer {
public:
    EverythingServer(const QString& mode, quint16 port) : m_mode(mode), m_port(port) {}
    ~EverythingServer() { stop(); }

    bool start()
    {
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PORT", QString::number(m_port));
        env.insert("TEGU_PEERS_DIR", kPeersDir);
        m_process->setProcessEnvironment(env);
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start("node", {kPeersSource + "/everything.mjs", m_mode});
        if (!m_process->waitForStarted(10000))
            return false;
        // Ready once the port takes connections.
        return waitUntil(
            [this] {
                QTcpSocket s;
                s.connectToHost(QHostAddress::LocalHost, m_port);
                return s.waitForConnected(100);
            },
            20000);
    }
    void stop()
    {
        if (!m_process)
            return;
        m_process->kill();
        m_process->waitForFinished(5000);
        m_process.reset();
    }
    QString url() const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(m_mode == "sse" ? "sse" : "mcp");
    }
    quint16 port() const { return m_port; }

private:
    QString m_mode;
    quint16 m_port;
    std::unique_ptr<QProcess> m_process;
};

} // namespace tegu::test
