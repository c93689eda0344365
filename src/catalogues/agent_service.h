#pragma once
// The maker's catalogue of agents: the copy of the last good download (agents.json) is
// handed over at once, then the fresh one. The user's own agents are not its business.

#include "platform/result.h"
#include "state/agent_records.h"

#include <QList>
#include <QObject>
#include <QString>
#include <functional>

class QNetworkAccessManager;

namespace tegu {

class CacheManager;

class AgentService : public QObject {
public:
    using Completion = std::function<void(const QList<AgentGroup>&)>;

    static AgentService& shared();
    explicit AgentService(CacheManager& cacheManager, QObject* parent = nullptr);

    QString apiURL() const;
    bool isLoading() const { return m_isLoading; }

    // `completion` gets the groups of agents.json before this returns (when the file reads),
    // and the fresh groups later on the main thread (when a download of this call succeeds).
    // `failed`, when given, runs once on the main thread when this call brings no fresh
    // groups: the download failed, could not start, or another call's download is running.
    void fetchAgents(Completion completion, std::function<void()> failed = {});

    // The downloaded document: {"groups": [...]}. A group or an agent that does not read is
    // left out with a diagnostic line; only a document without a list of groups fails.
    static Result<QList<AgentGroup>, QString> decodeCatalogue(const QByteArray& body);

private:
    CacheManager& m_cacheManager;
    QNetworkAccessManager* m_network;
    bool m_isLoading = false;
};

} // namespace tegu
