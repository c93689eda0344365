#pragma once
// GatewayService: the local HTTP server behind the model gateways. One listener per running
// gateway, on 127.0.0.1 and ::1 only; each connection carries one request, answered with the
// gateway's model in its API style, then closed.
//
// Threads: the service object, its running-servers table and every model call live on the
// main thread; listeners and connections live on the service's own server thread, where all
// socket reads and writes happen. A request body is parsed and its model request built on the
// server thread, or for a large body on one of the service's converter threads.

#include "gateway/gateway_http.h"
#include "state/model_records.h"
#include "state/service_registry.h"

#include <QHash>
#include <QObject>
#include <QThread>
#include <QThreadPool>
#include <QUuid>
#include <memory>

namespace tegu {

class GatewayListener;
struct GatewayServerLink;

class GatewayService : public QObject, public GatewayServiceInterface {
    Q_OBJECT
public:
    // The application's instance, made on first use on the main thread.
    static GatewayService& shared();

    explicit GatewayService(const GatewayLimits& limits = {}, QObject* parent = nullptr);
    ~GatewayService() override;

    // Main thread. Fails at once when the gateway runs already (code 1), when its port is
    // outside 0 to 65535, or with the listener's own error (the port is taken, say).
    VoidResult<ErrorInfo> startServer(const ModelGateway& gateway, const AIModel& model) override;
    // Main thread; returns once the listener and the connections still reading are closed.
    // Answers already handed to the model run to their end.
    void stopServer(const QUuid& gatewayId) override;
    void stopAll();

    bool isRunning(const QUuid& gatewayId) const { return m_runningServers.contains(gatewayId); }
    // The port a running gateway listens on (the system's choice for port 0); 0 when stopped.
    quint16 listeningPort(const QUuid& gatewayId) const;

signals:
    void runningChanged();

private:
    struct RunningServer {
        GatewayListener* listener = nullptr; // lives on the server thread
        quint16 port = 0;
    };

    GatewayLimits m_limits;
    QThread m_thread;
    QThreadPool m_converters; // waits, when destroyed, for a conversion under way (its writes then find the link dead)
    std::shared_ptr<GatewayServerLink> m_link;
    std::shared_ptr<BodyBudget> m_budget; // shared by every gateway's connections
    QHash<QUuid, RunningServer> m_runningServers;
};

} // namespace tegu
