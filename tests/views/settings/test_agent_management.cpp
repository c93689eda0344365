// The custom agents page's rules: the form, what is written for an agent, edits and deletes by
// position, the disabled-tools menu, and a file that cannot be read.

#include "common/test_main.h"
#include "common/wait.h"
#include "platform/log.h"
#include "state/cache_manager.h"
#include "state/tools_config.h"
#include "views/settings/agents_settings_page.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <memory>

using namespace tegu;

namespace {
Agent agent(const QString& title, const QString& prompt, std::optional<SubAgentConfig> config = std::nullopt)
{
    return Agent{title, prompt, std::nullopt, std::move(config)};
}
} // namespace

class TestAgentManagement : public QObject {
    Q_OBJECT

    std::unique_ptr<CacheManager> m_cache;

    QString file() const { return *m_cache->customAgentsCacheFile(); }
    QList<Agent> stored() const { return m_cache->loadCustomAgents().value_or(QList<Agent>{}); }
    // The page, made over the file as it stands.
    std::unique_ptr<AgentsSettingsPage> page() { return std::make_unique<AgentsSettingsPage>(*m_cache); }

private slots:
    void init()
    {
        m_cache = std::make_unique<CacheManager>();
        m_cache->createCacheDirectoryIfNeeded();
        const QDir dir(*m_cache->cacheDirectory());
        for (const QString& name : dir.entryList({"custom_agents.json*"}, QDir::Files))
            QFile::remove(dir.filePath(name));
    }

    void menuListsTheNineToolsInOrder()
    {
        auto p = page();
        p->openAddForm();
        const QVariantList items = p->toolItems();
        QStringList ids, names;
        for (const QVariant& item : items) {
            ids << item.toMap()["id"].toString();
            names << item.toMap()["name"].toString();
        }
        QCOMPARE(ids, (QStringList{"web-search", "web-content", "web-screenshot", "system-notification", "cmd-execute",
                                   "skills", "todo_write", "memory-update", "delegate-to-subagent"}));
        QCOMPARE(names.first(), "网络搜索");
        QCOMPARE(names.last(), "任务委托");
        QCOMPARE(items[7].toMap()["chosen"].toBool(), true); // memory-update, one of the defaults
        QCOMPARE(items[0].toMap()["chosen"].toBool(), false);
    }

    // A new agent saved as opened: trimmed texts, no description, not a sub-agent, the four
    // default tools, context count 10; the sheet closes and the list shows it.
    void newAgentWithDefaults()
    {
        auto p = page();
        QVERIFY(!p->hasAgents());
        p->openAddForm();
        QVERIFY(p->showingAddAgent());
        QCOMPARE(p->sheetTitle(), "添加智能体");
        QVERIFY(p->isSaveDisabled());
        p->setNewAgentTitle("  写作助手 \n");
        p->setNewAgentDescription("   ");
        p->setNewAgentPrompt("\n line one\nline two \n\n");
        QVERIFY(!p->isSaveDisabled());
        p->setNewAgentIsSubAgent(true);
        QCOMPARE(p->disabledToolsLabel(), "已禁用 4 个工具");
        p->setNewAgentIsSubAgent(false); // hides the menu, keeps the choice
        p->saveAgent();
        QVERIFY(!p->showingAddAgent());
        QCOMPARE(p->newAgentTitle(), QString());
        const QList<Agent> list = stored();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].title, "写作助手");
        QCOMPARE(list[0].prompt, "line one\nline two");
        QVERIFY(!list[0].description.has_value());
        QCOMPARE(*list[0].subAgentConfig,
                 (SubAgentConfig{false, {"memory-update", "todo_write", "system-notification", "delegate-to-subagent"}, 10}));
        QCOMPARE(p->agents()->count(), 1);
        QCOMPARE(p->agents()->row(0)["title"].toString(), "写作助手");
    }

    void saveDisabledForBlankNameOrPrompt_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<bool>("disabled");
        QTest::newRow("both") << "a" << "b" << false;
        QTest::newRow("blank name") << " \n\t" << "b" << true;
        QTest::newRow("blank prompt") << "a" << "  \n" << true;
        QTest::newRow("empty") << "" << "" << true;
    }
    void saveDisabledForBlankNameOrPrompt()
    {
        QFETCH(QString, title);
        QFETCH(QString, prompt);
        QFETCH(bool, disabled);
        auto p = page();
        p->openAddForm();
        p->setNewAgentTitle(title);
        p->setNewAgentPrompt(prompt);
        QCOMPARE(p->isSaveDisabled(), disabled);
        p->saveAgent();
        QCOMPARE(stored().size(), disabled ? 0 : 1);
    }

    // Choosing twice unchooses; ids keep the order they were chosen in.
    void toggleDisabledTools()
    {
        auto p = page();
        p->openAddForm();
        for (const QString& id : AgentsSettingsPage::defaultDisabledTools())
            p->toggleDisabledTool(id);
        QCOMPARE(p->disabledToolsLabel(), "选择要禁用的工具（默认全部启用）");
        p->toggleDisabledTool("skills");
        p->toggleDisabledTool("web-search");
        p->toggleDisabledTool("cmd-execute");
        p->toggleDisabledTool("web-search");
        QCOMPARE(p->newAgentDisabledTools(), (QStringList{"skills", "cmd-execute"}));
        QCOMPARE(p->disabledToolsLabel(), "已禁用 2 个工具");
    }

    // Editing by position keeps the agent's place; an agent without a sub-agent part shows
    // the switch off and no tools, and is written with an empty list and 10.
    void editKeepsPosition()
    {
        m_cache->saveCustomAgents({agent("A", "pa"), agent("Same", "p1"), agent("Same", "p2")});
        auto p = page();
        p->startEditing(1);
        QVERIFY(!p->showingAddAgent()); // opens one turn later
        QVERIFY(test::waitUntil([&] { return p->showingAddAgent(); }));
        QCOMPARE(p->sheetTitle(), "编辑智能体");
        QCOMPARE(p->newAgentTitle(), "Same");
        QCOMPARE(p->newAgentPrompt(), "p1");
        QVERIFY(!p->newAgentIsSubAgent());
        QVERIFY(p->newAgentDisabledTools().isEmpty());
        p->setNewAgentDescription(" 说明 ");
        p->saveAgent();
        const QList<Agent> list = stored();
        QCOMPARE(list.size(), 3);
        QCOMPARE(list[1].description, std::optional<QString>("说明"));
        QCOMPARE(*list[1].subAgentConfig, (SubAgentConfig{false, {}, 10}));
        QCOMPARE(list[2].prompt, "p2"); // the other agent of the same title is untouched
        QVERIFY(!p->isEditing());

        // a sub-agent's switch and tools come back into the form
        m_cache->saveCustomAgents({agent("S", "ps", SubAgentConfig{true, {"cmd-execute"}, 3})});
        auto q = page();
        q->startEditing(0);
        QVERIFY(q->newAgentIsSubAgent());
        QCOMPARE(q->newAgentDisabledTools(), QStringList{"cmd-execute"});
        QCOMPARE(q->agents()->row(0)["isSubAgent"].toBool(), true);
    }

    void editOutsideListDoesNothing_data()
    {
        QTest::addColumn<int>("position");
        QTest::newRow("negative") << -1;
        QTest::newRow("past the end") << 1;
    }
    void editOutsideListDoesNothing()
    {
        QFETCH(int, position);
        m_cache->saveCustomAgents({agent("A", "pa")});
        auto p = page();
        p->startEditing(position);
        QCoreApplication::processEvents();
        QVERIFY(!p->isEditing());
        QVERIFY(!p->showingAddAgent());
    }

    // Closing the sheet in any way discards the form; the next add starts from the defaults.
    void closingDiscardsForm()
    {
        auto p = page();
        p->openAddForm();
        p->setNewAgentTitle("x");
        p->toggleDisabledTool("skills");
        p->setShowingAddAgent(false);
        QCOMPARE(p->newAgentTitle(), QString());
        QVERIFY(p->newAgentDisabledTools().isEmpty());
        p->openAddForm();
        QCOMPARE(p->newAgentDisabledTools(), AgentsSettingsPage::defaultDisabledTools());
        p->cancelForm();
        QVERIFY(!p->showingAddAgent());
        QVERIFY(stored().isEmpty());
    }

    void deleteByPosition()
    {
        m_cache->saveCustomAgents({agent("A", "pa"), agent("B", "pb")});
        auto p = page();
        p->requestDelete(0);
        QVERIFY(p->showingDeleteConfirmation());
        p->cancelDelete();
        QVERIFY(!p->showingDeleteConfirmation());
        p->deleteAgent(); // nothing pending
        QCOMPARE(stored().size(), 2);
        p->requestDelete(0);
        p->deleteAgent();
        QCOMPARE(stored(), QList<Agent>{agent("B", "pb")});
        p->requestDelete(5);
        p->deleteAgent();
        QCOMPARE(stored().size(), 1);
        p->requestDelete(0);
        p->deleteAgent();
        QVERIFY(stored().isEmpty());
        QVERIFY(!p->hasAgents());
        QVERIFY(!p->showingDeleteConfirmation());
    }

    // A file that exists but does not read: the page starts empty, and its first save keeps
    // the old file beside the new one instead of writing over the user's agents.
    void unreadableFileIsKeptAside()
    {
        QFile f(file());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"([{"title": "Mine", "prompt": "kept", "subAgentConfig": {"isSubAgent": true}}])");
        f.close();
        LogCapture log;
        auto p = page();
        QVERIFY(!p->hasAgents());
        p->openAddForm();
        p->setNewAgentTitle("New");
        p->setNewAgentPrompt("np");
        p->saveAgent();
        QCOMPARE(stored(), (QList<Agent>{Agent{"New", "np", std::nullopt, SubAgentConfig{false, AgentsSettingsPage::defaultDisabledTools(), 10}}}));
        const QStringList aside = QDir(*m_cache->cacheDirectory()).entryList({"custom_agents.json.unreadable-*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QFile kept(QDir(*m_cache->cacheDirectory()).filePath(aside[0]));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QVERIFY(kept.readAll().contains("\"Mine\""));
        QVERIFY(log.contains("无法读取的文件已另存为"));
    }

    // The cache folder cannot be written (here a file stands where it should be; the tests may
    // run as root, which a folder's permissions do not stop): "保存" keeps the sheet open with
    // what was typed and says why; a deletion keeps the agent listed and says why too. Once the
    // folder can be written again, the same "保存" goes through and the words go.
    void unwritableCacheFolderKeepsTheFormAndSaysWhy()
    {
        m_cache->saveCustomAgents({agent("A", "pa")});
        auto p = page();
        const QString folder = *m_cache->cacheDirectory();
        const QString aside = folder + QStringLiteral(".aside");
        QDir().rename(folder, aside);
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const auto putBack = [&] {
            QFile::remove(folder);
            QDir().rename(aside, folder);
        };
        auto restore = qScopeGuard(putBack);
        const auto typeAndSave = [&] {
            p->openAddForm();
            p->setNewAgentTitle("写作助手");
            p->setNewAgentPrompt("写好每一句");
            p->saveAgent();
        };

        typeAndSave();
        QVERIFY(p->showingAddAgent());
        QCOMPARE(p->newAgentTitle(), QStringLiteral("写作助手"));
        QCOMPARE(p->newAgentPrompt(), QStringLiteral("写好每一句"));
        QVERIFY2(p->saveError().startsWith(QStringLiteral("保存失败：")) && p->saveError().size() > 5,
                 qPrintable(p->saveError()));
        QCOMPARE(p->agents()->count(), 1);

        p->cancelForm();
        QCOMPARE(p->saveError(), QString());
        p->requestDelete(0);
        p->deleteAgent();
        QCOMPARE(p->agents()->count(), 1);
        QVERIFY(p->saveError().startsWith(QStringLiteral("保存失败：")));

        restore.dismiss();
        putBack();
        typeAndSave();
        QVERIFY(!p->showingAddAgent());
        QCOMPARE(p->saveError(), QString());
        QCOMPARE(stored().size(), 2);
    }

    // The page keeps its list: a change made to the file behind it is not read on each draw,
    // and the next save writes the page's list.
    void pageIsTheOneWriter()
    {
        m_cache->saveCustomAgents({agent("A", "pa")});
        auto p = page();
        m_cache->saveCustomAgents({});
        QCOMPARE(p->agents()->count(), 1);
        p->startEditing(0);
        p->saveAgent();
        QCOMPARE(stored().size(), 1);
    }
};

TEGU_TEST_MAIN(TestAgentManagement)
#include "test_agent_management.moc"
