// The agent picker's rules against a loopback catalogue: the user's agents at once and first,
// then the cached and fresh catalogue groups; the search; the selection kept across groups and
// lists; the inline note when the catalogue cannot be had; "开始聊天" handing over once.

#include "catalogues/agent_service.h"
#include "catalogues/catalogue_addresses.h"
#include "common/loopback_server.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "state/cache_manager.h"
#include "views/catalogues/agent_selector_presenter.h"
#include "views/catalogues/agent_selector_view_model.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <memory>

using namespace tegu;
using tegu::test::ScriptedReply;

namespace {
Agent agent(const QString& title, const QString& prompt, std::optional<QString> description = std::nullopt)
{
    return Agent{title, prompt, std::move(description), std::nullopt};
}

QByteArray catalogue(const QList<AgentGroup>& groups)
{
    QJsonArray array;
    for (const AgentGroup& g : groups)
        array.append(g.toJson());
    return QJsonDocument(QJsonObject{{"groups", array}}).toJson();
}

QStringList titles(const QVariantList& rows, const QString& key = "title")
{
    QStringList out;
    for (const QVariant& r : rows)
        out << r.toMap()[key].toString();
    return out;
}
} // namespace

class TestAgentSelector : public QObject {
    Q_OBJECT

    test::LoopbackServer m_server;
    std::unique_ptr<CacheManager> m_cache;
    std::unique_ptr<AgentService> m_service;
    QList<Agent> m_chosen;

    std::unique_ptr<AgentSelectorViewModel> picker()
    {
        return std::make_unique<AgentSelectorViewModel>(*m_service, *m_cache,
                                                        [this](const Agent& a) { m_chosen.append(a); });
    }
    bool settled(AgentSelectorViewModel& p)
    {
        return test::waitUntil([&] { return !p.catalogueLoading() && !m_service->isLoading(); }, 20000);
    }

    const QList<AgentGroup> m_fresh{AgentGroup{"写作", {agent("Writer", "You WRITE essays."), agent("Poet", "rhymes", QString("writes poems"))}},
                                    AgentGroup{"编程", {agent("Coder", "writes code")}}};

private slots:
    void init()
    {
        QVERIFY(m_server.listen());
        m_server.clear();
        catalogues::setAgentCatalogueURL(m_server.url("/agents.json"));
        m_cache = std::make_unique<CacheManager>();
        m_cache->createCacheDirectoryIfNeeded();
        QFile::remove(*m_cache->agentsCacheFile());
        QFile::remove(*m_cache->customAgentsCacheFile());
        m_service = std::make_unique<AgentService>(*m_cache);
        m_chosen.clear();
    }
    void cleanup()
    {
        m_service.reset();
        m_cache.reset();
        m_server.stop();
        catalogues::setAgentCatalogueURL({});
    }

    // With no catalogue and no network the user's agents show at once; the loading ends
    // with an inline note instead of spinning for ever.
    void customGroupWithoutNetwork()
    {
        m_cache->saveCustomAgents({agent("Mine", "my prompt")});
        m_server.stop();
        auto p = picker();
        p->loadAgents();
        QVERIFY(!p->isLoading());
        QCOMPARE(titles(p->groupRows(), "label"), QStringList{"自定义(1)"});
        QCOMPARE(titles(p->agentRows()), QStringList{"Mine"});
        QVERIFY(p->catalogueLoading());
        QVERIFY(settled(*p));
        QCOMPARE(p->catalogueNote(), AgentSelectorViewModel::kFailureNote);
        QCOMPARE(p->agents().size(), 1);
    }

    // No custom agents, no catalogue: loading, then an empty picker with the note.
    void nothingAtAllEndsLoading()
    {
        m_server.route("/agents.json", ScriptedReply::text("<html>502</html>", 502));
        auto p = picker();
        p->loadAgents();
        QVERIFY(p->isLoading());
        QVERIFY(settled(*p));
        QVERIFY(!p->isLoading());
        QVERIFY(!p->hasSelectedGroup());
        QVERIFY(!p->catalogueNote().isEmpty());
        QVERIFY(!p->canConfirm());
    }

    // Cached groups (after the current turn), then the fresh ones, custom first each time and
    // read anew: an edit of custom_agents.json between the two shows in the second list.
    void cachedThenFreshWithCustomFirst()
    {
        m_cache->saveAgents({AgentGroup{"旧", {agent("Old", "old")}}});
        m_cache->saveCustomAgents({agent("Mine", "my prompt")});
        m_server.route("/agents.json", ScriptedReply::text(catalogue(m_fresh)));
        auto p = picker();
        p->loadAgents();
        QCOMPARE(p->agents().size(), 1); // the cached answer waits for the next turn
        QVERIFY(test::waitUntil([&] { return p->agents().size() == 2; }));
        QCOMPARE(p->agents()[1].groupName, "旧");
        m_cache->saveCustomAgents({agent("Mine", "my prompt"), agent("Second", "p2")});
        QVERIFY(settled(*p));
        QVERIFY(p->catalogueNote().isEmpty());
        QCOMPARE(titles(p->groupRows(), "label"), (QStringList{"自定义(2)", "写作(2)", "编程(1)"}));
        QCOMPARE(p->groupRows()[0].toMap()["selected"].toBool(), true);
    }

    // A failed refresh after a cached catalogue keeps the cached groups and shows no note.
    void cachedStaysWhenRefreshFails()
    {
        m_cache->saveAgents(m_fresh);
        m_server.route("/agents.json", ScriptedReply::text("not json", 200));
        auto p = picker();
        p->loadAgents();
        QVERIFY(settled(*p));
        QCOMPARE(p->agents(), m_fresh);
        QVERIFY(p->catalogueNote().isEmpty());
    }

    void search_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("empty shows all") << "" << QStringList{"Writer", "Poet"};
        QTest::newRow("title, other case") << "poet" << QStringList{"Poet"};
        QTest::newRow("prompt only") << "essays" << QStringList{"Writer"};
        QTest::newRow("prompt, other case") << "write" << QStringList{"Writer"};
        QTest::newRow("description is not searched") << "poems" << QStringList{};
        QTest::newRow("a space matches what holds one") << " " << QStringList{"Writer"};
    }
    void search()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, shown);
        m_cache->saveAgents(m_fresh);
        m_server.stop();
        auto p = picker();
        p->loadAgents();
        QVERIFY(settled(*p));
        p->setSearchText(text);
        QCOMPARE(titles(p->agentRows()), shown);
        QCOMPARE(titles(p->groupRows(), "label")[0], "写作(2)"); // the count is the whole group's
    }

    // The search stays across groups; the selection stays across groups and is handed over.
    void selectionAcrossGroups()
    {
        m_cache->saveAgents(m_fresh);
        m_server.stop();
        auto p = picker();
        p->loadAgents();
        QVERIFY(settled(*p));
        QVERIFY(!p->canConfirm());
        p->selectAgent(1);
        QVERIFY(p->canConfirm());
        p->setSearchText("code");
        p->selectGroup(1);
        QCOMPARE(titles(p->agentRows()), QStringList{"Coder"});
        QCOMPARE(p->agentRows()[0].toMap()["selected"].toBool(), false);
        QSignalSpy dismissed(p.get(), &AgentSelectorViewModel::dismissRequested);
        p->confirmSelection();
        QCOMPARE(m_chosen, QList<Agent>{m_fresh[0].list[1]});
        QCOMPARE(dismissed.size(), 1);
    }

    // An identical agent in two groups is marked in both.
    void identicalAgentsMarkedTogether()
    {
        const Agent same = agent("Twin", "same prompt");
        m_cache->saveCustomAgents({same});
        m_cache->saveAgents({AgentGroup{"G", {agent("Other", "x"), same}}});
        m_server.stop();
        auto p = picker();
        p->loadAgents();
        QVERIFY(settled(*p));
        p->selectAgent(0);
        p->selectGroup(1);
        QCOMPARE(p->agentRows()[1].toMap()["selected"].toBool(), true);
        QCOMPARE(p->agentRows()[0].toMap()["selected"].toBool(), false);
    }

    // A fresh list shorter than the selected tab: "未选择分组" until another tab is chosen.
    void freshListShorterThanTab()
    {
        m_cache->saveAgents({AgentGroup{"A", {agent("a", "a")}}, AgentGroup{"B", {agent("b", "b")}}});
        m_server.route("/agents.json", ScriptedReply::text(catalogue({AgentGroup{"Only", {agent("o", "o")}}})));
        auto p = picker();
        p->loadAgents();
        QVERIFY(test::waitUntil([&] { return p->agents().size() == 2; }));
        p->selectGroup(1);
        p->selectAgent(0);
        QVERIFY(settled(*p));
        QCOMPARE(p->agents().size(), 1);
        QVERIFY(!p->hasSelectedGroup());
        QVERIFY(p->agentRows().isEmpty());
        QVERIFY(p->canConfirm()); // the chosen agent stays chosen
        p->confirmSelection();
        QCOMPARE(m_chosen.value(0).title, "b");
    }

    // The close button and "取消" hand nothing over; the presenter lets the picker go.
    void cancelHandsNothingOver()
    {
        AgentSelectorPresenter presenter([this]() -> AgentService& { return *m_service; }, *m_cache,
                                         [this](const Agent& a) { m_chosen.append(a); });
        m_cache->saveCustomAgents({agent("Mine", "p")});
        m_server.stop();
        presenter.open();
        QPointer<AgentSelectorViewModel> first = presenter.selector();
        QVERIFY(first);
        presenter.open(); // already shown
        QCOMPARE(presenter.selector(), first.data());
        first->loadAgents();
        first->selectAgent(0);
        first->cancel();
        QVERIFY(!presenter.selector());
        QVERIFY(m_chosen.isEmpty());
        QTRY_VERIFY(first.isNull());
        presenter.open();
        QVERIFY(presenter.selector());
        QVERIFY(!presenter.selector()->canConfirm()); // a new showing starts afresh
        presenter.selector()->loadAgents();
        presenter.selector()->selectAgent(0);
        presenter.selector()->confirmSelection();
        QCOMPARE(m_chosen.size(), 1);
        QVERIFY(!presenter.selector());
    }
};

TEGU_TEST_MAIN(TestAgentSelector)
#include "test_agent_selector.moc"
