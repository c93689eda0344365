#pragma once
// One accepted connection of a gateway, on the server thread: reads one request within the
// time and size limits, then writes whatever answer it is handed and closes. The socket
// is a plain descriptor so that a peer that has finished sending still gets its answer.

#include "gateway/gateway_http.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace tegu {

class GatewayConnection : public QObject {
    Q_OBJECT
public:
    // openCount is shared by the connections of one gateway; each holds one count while open.
    GatewayConnection(qintptr descriptor, const GatewayLimits& limits, std::shared_ptr<int> openCount,
                      QObject* parent);
    ~GatewayConnection() override;

    // Runs once, on this thread, when a whole request has been read.
    std::function<void(GatewayConnection*)> onRequest;
    // Runs once when the peer went away before the last answer byte was written.
    std::function<void()> onPeerGone;

    const HttpRequest& request() const { return m_reader.request(); }
    bool isReading() const { return m_phase == Phase::Reading; }

    // Appends to what is being written; closeAfter: close once everything has gone out.
    void send(const QByteArray& bytes, bool closeAfter);
    // Closes at once, writing nothing more.
    void closeNow();

private:
    enum class Phase { Reading, Answering, Lingering, Closed };

    void onReadable();
    void onWritable();
    void flush();
    void readEnded(bool peerFinished);
    void lingerThenClose();

    int m_fd = -1;
    RequestReader m_reader;
    std::shared_ptr<int> m_openCount;
    Phase m_phase = Phase::Reading;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer m_deadline;
    QByteArray m_out;
    qsizetype m_outOffset = 0;
    bool m_closeAfter = false;
};

} // namespace tegu
