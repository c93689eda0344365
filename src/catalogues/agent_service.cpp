/*
 * Delivers groups of agents in up to two steps: the cached copy inside the call, then a fresh
 * download that is decoded on a background thread and saved through the cache manager. m_isLoading
 * stays set across those thread changes, so a second call meanwhile is told of failure instead of
 * starting another download.
 */
#include "catalogues/agent_service.h"

#include "catalogues/catalogue_addresses.h"
#include "catalogues/catalogue_download.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/cache_manager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>

namespace tegu {
namespace {
const QString kTag = QStringLiteral("[AgentService] ");
}

AgentService& AgentService::shared()
{
    // Allocated on first use and not deleted, so no destructor runs at exit.
    static AgentService* instance = new AgentService(CacheManager::shared());
    return *instance;
}

AgentService::AgentService(CacheManager& cacheManager, QObject* parent)
    : QObject(parent), m_cacheManager(cacheManager), m_network(new QNetworkAccessManager(this))
{
}

QString AgentService::apiURL() const { return catalogues::agentCatalogueURL(); }

Result<QList<AgentGroup>, QString> AgentService::decodeCatalogue(const QByteArray& body)
{
    using Out = Result<QList<AgentGroup>, QString>;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return Out::err(QStringLiteral("dataCorrupted: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    const QJsonValue groups = doc.object().value(QStringLiteral("groups"));
    // object() on a document that is not an object gives an empty one, so this single test covers
    // a wrong top level as well as a missing or mistyped key.
    if (!doc.isObject() || !groups.isArray())
        return Out::err(QStringLiteral("keyNotFound: groups (an array of groups)"));
    QList<AgentGroup> out;
    const QJsonArray array = groups.toArray();
    for (qsizetype g = 0; g < array.size(); ++g) {
        // An element that is not an object becomes an empty one here and is then skipped for its
        // missing name.
        const QJsonObject group = array.at(g).toObject();
        const QJsonValue name = group.value(QStringLiteral("groupName"));
        const QJsonValue list = group.value(QStringLiteral("list"));
        if (!name.isString() || !list.isArray()) {
            logLine(kTag + QStringLiteral("⚠️ 跳过无法解析的分组: groups[%1]").arg(g));
            continue;
        }
        AgentGroup decoded{name.toString(), {}};
        const QJsonArray agents = list.toArray();
        for (qsizetype a = 0; a < agents.size(); ++a) {
            auto agent = Agent::fromJson(agents.at(a));
            if (agent.isErr()) {
                logLine(kTag + QStringLiteral("⚠️ 跳过无法解析的智能体: groups[%1].list[%2]: %3").arg(g).arg(a).arg(escapedForLog(agent.error())));
                continue;
            }
            decoded.list.append(std::move(agent).value());
        }
        out.append(std::move(decoded));
    }
    return Out::ok(std::move(out));
}

// The cached groups go out before the loading check, so a call that finds a download running still
// gets them. On success with a cache, completion runs twice; a caller that appends would hold the
// groups double.
void AgentService::fetchAgents(Completion completion, std::function<void()> failed)
{
    // hand over the copy of the last good download
    if (const auto cached = m_cacheManager.loadAgents())
        completion(*cached);

    auto fail = [this, failed] {
        // The empty default has to be filtered out, because calling an empty std::function throws.
        if (failed)
            postToMain(this, failed);
    };
    if (m_isLoading) {
        fail();
        return;
    }
    m_isLoading = true;
    const QUrl url(apiURL(), QUrl::StrictMode);
    // A relative address such as "agents.json" parses as valid but has neither scheme nor host,
    // hence the extra tests.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        logLine(kTag + QStringLiteral("❌ 无效的 API 地址"));
        // Left set, the flag would turn away later calls.
        m_isLoading = false;
        fail();
        return;
    }
    catalogues::downloadCatalogue(m_network, url, this, [this, completion, fail](catalogues::DownloadOutcome outcome) {
        // An empty body ends here with its own message rather than as a JSON parse error.
        if (outcome.transportFailed || outcome.body.isEmpty()) {
            logLine(outcome.transportFailed ? kTag + QStringLiteral("❌ 下载智能体数据失败: ")
                                                  + escapedForLog(redactText(outcome.errorText))
                                            : kTag + QStringLiteral("❌ 未收到智能体数据"));
            m_isLoading = false;
            fail();
            return;
        }
        // Decoding stays off the main thread; only its result comes back.
        QPointer<AgentService> self(this);
        runInBackground([self, completion, fail, body = std::move(outcome.body)] {
            // decodeCatalogue is static and needs no service, so it can run even if the service is
            // destroyed meanwhile.
            auto decoded = decodeCatalogue(body);
            postToMain([self, completion, fail, decoded = std::move(decoded)] {
                // fail holds a raw pointer to the service, so it too may run only after this
                // check.
                if (!self)
                    return;
                if (decoded.isErr()) {
                    logLine(kTag + QStringLiteral("❌ 解析智能体数据失败: ") + escapedForLog(decoded.error()));
                    fail();
                } else {
                    const QList<AgentGroup>& groups = decoded.value();
                    logLine(kTag + QStringLiteral("✓ 成功获取 %1 个智能体分组").arg(groups.size()));
                    self->m_cacheManager.saveAgents(groups);
                    completion(groups);
                }
                // Cleared after completion: a fetchAgents made from inside it still counts as busy
                // and cannot start a download in a loop.
                self->m_isLoading = false;
            });
        });
    });
}

} // namespace tegu
