/*
 * Drives AgentService through real downloads from a loopback server and a CacheManager working on
 * a file. A case first prepares the cache and the scripted reply, then calls fetch(), which notes
 * what arrived before fetchAgents returned, then settle(), which waits for the later outcome. That
 * order matters, because cached groups come during the call and fresh ones after it. Outcomes are
 * checked through the recorded deliveries, the reloaded cache and the exact wording of the log, so
 * a changed log text breaks cases here.
 */
#include "catalogues/agent_service.h"
#include "catalogues/catalogue_addresses.h"
#include "common/loopback_server.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/log.h"
#include "state/cache_manager.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <memory>

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::ScriptedReply;

namespace {

// Leaves out description and subAgentConfig, so a case that needs either adds it to the returned
// object.
QJsonObject agentJson(const QString& title, const QString& prompt)
{
    return {{"title", title}, {"prompt", prompt}};
}

// The downloaded form has the groups under a "groups" key, while the cache file holds the bare
// array.
QByteArray catalogue(const QJsonArray& groups) { return QJsonDocument(QJsonObject{{"groups", groups}}).toJson(); }

QJsonObject groupJson(const QString& name, const QJsonArray& list) { return {{"groupName", name}, {"list", list}}; }

// What one fetchAgents delivered, in order, and whether it reported that no fresh list came.
struct Deliveries {
    QList<QList<AgentGroup>> lists;
    // Stays -1 until fetch() fills it in; settle() compares against it, so a Deliveries must come
    // from fetch().
    int returnedAfter = -1; // deliveries made before fetchAgents returned
    bool failed = false;
};

} // namespace

class TestAgentService : public QObject {
    Q_OBJECT

    LoopbackServer m_server;
    // Declared ahead of m_service, which is built on it, so destruction in reverse order also
    // takes the service first.
    std::unique_ptr<CacheManager> m_cache;
    std::unique_ptr<AgentService> m_service;

    // Both callbacks hold a share of the Deliveries, so it stays alive even if one of them runs
    // after the test function has left.
    std::shared_ptr<Deliveries> fetch()
    {
        auto d = std::make_shared<Deliveries>();
        m_service->fetchAgents([d](const QList<AgentGroup>& groups) { d->lists.append(groups); },
                               [d] { d->failed = true; });
        // Read before the event loop turns again, so it counts just the deliveries made inside the
        // call: 0 without a cache, 1 with one.
        d->returnedAfter = int(d->lists.size());
        return d;
    }
    // Done when loading is over and either failure was reported or a list came after the call
    // returned. With one cached delivery returnedAfter is 1, so a second list is needed; the
    // cached one alone does not end the wait.
    bool settle(const std::shared_ptr<Deliveries>& d)
    {
        return test::waitUntil(
            [&] { return !m_service->isLoading() && (d->failed || d->lists.size() > d->returnedAfter); }, 20000);
    }
    // Dereferences the path without a check, so it needs a cache manager that has one.
    QString agentsFile() const { return *m_cache->agentsCacheFile(); }

private slots:
    void init()
    {
        QVERIFY(m_server.listen());
        m_server.clear();
        catalogues::setAgentCatalogueURL(m_server.url("/agents.json"));
        m_cache = std::make_unique<CacheManager>();
        m_cache->createCacheDirectoryIfNeeded();
        // The cache manager is given no folder of its own, so groups saved by an earlier function
        // could still be there. Removing the file makes a case start without a cached delivery
        // unless it saves groups itself.
        QFile::remove(agentsFile());
        m_service = std::make_unique<AgentService>(*m_cache);
    }
    void cleanup()
    {
        // The service goes before the cache it was built on.
        m_service.reset();
        m_cache.reset();
        m_server.stop();
        catalogues::setAgentCatalogueURL({});
    }

    void builtInAddressIsHttps()
    {
        // An empty address brings back the built-in one, which init() had replaced with the
        // server's.
        catalogues::setAgentCatalogueURL({});
        QVERIFY(catalogues::agentCatalogueURL().startsWith("https://"));
    }

    // First use: only the fresh groups, and the file then holds the bare array of groups.
    void firstFetchStoresArrayOfGroups()
    {
        m_server.route("/agents.json",
                       ScriptedReply::text(catalogue({groupJson("写作", {agentJson("A", "pa"), agentJson("B", "pb")})})));
        LogCapture log;
        auto d = fetch();
        // No cache file yet, so nothing may be delivered during the call.
        QCOMPARE(d->returnedAfter, 0);
        QVERIFY(settle(d));
        QVERIFY(!d->failed);
        QCOMPARE(d->lists.size(), 1);
        QCOMPARE(d->lists[0].size(), 1);
        QCOMPARE(d->lists[0][0].list[1].title, "B");
        QVERIFY(log.contains("[AgentService] ✓ 成功获取 1 个智能体分组"));
        QFile file(agentsFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonDocument stored = QJsonDocument::fromJson(file.readAll());
        QVERIFY(stored.isArray());
        QCOMPARE(stored.array()[0].toObject()["groupName"].toString(), "写作");
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(m_server.lastRequest().method, "GET");
    }

    // Cached groups before the call returns, then the fresh ones.
    void cachedThenFresh()
    {
        m_cache->saveAgents({AgentGroup{"旧", {Agent{"Old", "po", {}, {}}}}});
        m_server.route("/agents.json", ScriptedReply::text(catalogue({groupJson("新", {agentJson("New", "pn")})})));
        auto d = fetch();
        QCOMPARE(d->returnedAfter, 1);
        QCOMPARE(d->lists[0][0].groupName, "旧");
        QVERIFY(settle(d));
        QCOMPARE(d->lists.size(), 2);
        QCOMPARE(d->lists[1][0].groupName, "新");
        // The fresh groups must also have replaced the old ones in the cache, not just been
        // delivered.
        QCOMPARE(m_cache->loadAgents()->at(0).groupName, "新");
    }

    // A reply that is not a catalogue (an error page of any status, an empty body, a broken
    // document) or no answer at all: the cache stays, no second delivery, failure reported.
    void failedDownloadKeepsCache_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("line");
        QTest::newRow("404 page") << QByteArray("<html>Not Found</html>") << 404 << "❌ 解析智能体数据失败: ";
        QTest::newRow("500 json error") << QByteArray(R"({"error":"down"})") << 500 << "❌ 解析智能体数据失败: ";
        QTest::newRow("groups not an array") << QByteArray(R"({"groups":{}})") << 200 << "❌ 解析智能体数据失败: ";
        QTest::newRow("empty body") << QByteArray() << 200 << "❌ 未收到智能体数据";
        // Status 0 is no HTTP status but this table's mark for stopping the server, so that no
        // reply comes at all.
        QTest::newRow("no server") << QByteArray() << 0 << "❌ 下载智能体数据失败: ";
    }
    void failedDownloadKeepsCache()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, line);
        const QList<AgentGroup> cached{AgentGroup{"旧", {Agent{"Old", "po", QString(""), {}}}}};
        m_cache->saveAgents(cached);
        if (status == 0)
            m_server.stop();
        else
            m_server.route("/agents.json", ScriptedReply::text(body, status));
        LogCapture log;
        auto d = fetch();
        QVERIFY(settle(d));
        QVERIFY(d->failed);
        // The single list is the cached one, delivered during the call; a second would mean the
        // bad reply was passed on.
        QCOMPARE(d->lists.size(), 1);
        QCOMPARE(d->lists[0], cached);
        QVERIFY2(log.contains("[AgentService] " + line), qPrintable(log.lines().join('\n')));
        QCOMPARE(*m_cache->loadAgents(), cached);
    }

    // One bad agent or group is left out; the rest of the catalogue is taken.
    void badEntriesSkipped()
    {
        // The config lacks contextCount, which costs the whole agent and not just its config.
        QJsonObject noContextCount = agentJson("NoCount", "p");
        noContextCount["subAgentConfig"] = QJsonObject{{"isSubAgent", true}, {"disabledTools", QJsonArray{}}};
        QJsonObject withConfig = agentJson("Sub", "ps");
        withConfig["description"] = "";
        withConfig["subAgentConfig"] =
            QJsonObject{{"isSubAgent", true}, {"disabledTools", QJsonArray{"memory-update"}}, {"contextCount", 10}};
        const QJsonArray groups{groupJson("G1", {agentJson("Good", "pg"), noContextCount, QJsonObject{{"title", 3}}, withConfig}),
                                QJsonObject{{"groupName", "NoList"}},
                                groupJson("G2", {})};
        m_server.route("/agents.json", ScriptedReply::text(catalogue(groups)));
        LogCapture log;
        auto d = fetch();
        QVERIFY(settle(d));
        QCOMPARE(d->lists.size(), 1);
        const QList<AgentGroup>& got = d->lists[0];
        // Three groups go in and two come out: NoList has no list and is dropped, while G2 with an
        // empty list is kept.
        QCOMPARE(got.size(), 2);
        // Of G1's four agents, the one without contextCount and the one with a number as title are
        // dropped. That gives the two agent warnings below, and NoList gives the one group
        // warning.
        QCOMPARE(got[0].list.size(), 2);
        QCOMPARE(got[0].list[0].title, "Good");
        QVERIFY(!got[0].list[0].subAgentConfig);
        // An empty description stays present and empty; it does not turn into an absent one.
        QCOMPARE(got[0].list[1].description, std::optional<QString>(QString("")));
        QCOMPARE(got[0].list[1].subAgentConfig->disabledTools, QStringList{"memory-update"});
        QCOMPARE(got[1].groupName, "G2");
        QCOMPARE(log.lines().filter("[AgentService] ⚠️ 跳过无法解析的智能体").size(), 2);
        QCOMPARE(log.lines().filter("[AgentService] ⚠️ 跳过无法解析的分组").size(), 1);
    }

    // A second call while one downloads gets the cached copy and a failure report; the fresh
    // groups go to the first caller only.
    void secondCallWhileLoading()
    {
        // Saving an empty list is not the same as having no file: it still causes a cached
        // delivery, with zero groups in it.
        m_cache->saveAgents({});
        m_server.route("/agents.json",
                       ScriptedReply::text(catalogue({groupJson("新", {agentJson("New", "pn")})})));
        auto first = fetch();
        // No events are turned between the two calls, so the first download is still running here.
        auto second = fetch();
        QCOMPARE(first->lists.size(), 1);
        QVERIFY(first->lists[0].isEmpty()); // an empty array is an empty list of groups
        QCOMPARE(second->lists.size(), 1);
        QVERIFY(settle(first));
        QVERIFY(second->failed);
        QCOMPARE(second->lists.size(), 1);
        // The empty cached list and then the fresh one; the second caller stays at its cached
        // list.
        QCOMPARE(first->lists.size(), 2);
        QCOMPARE(m_server.requestCount(), 1);
    }

    void invalidAddress()
    {
        catalogues::setAgentCatalogueURL("not an address");
        LogCapture log;
        auto d = fetch();
        // An unusable address must not leave the service marked as loading, which would keep
        // settle() waiting to its limit.
        QVERIFY(!m_service->isLoading());
        QVERIFY(settle(d));
        QVERIFY(d->failed);
        // init() removed the cache file, so there is no cached list to deliver either.
        QVERIFY(d->lists.isEmpty());
        QVERIFY(log.contains("[AgentService] ❌ 无效的 API 地址"));
    }
};

TEGU_TEST_MAIN(TestAgentService)
#include "test_agent_service.moc"
