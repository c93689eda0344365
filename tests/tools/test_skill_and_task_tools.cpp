// The skill loading and task list tools on fixture skill folders and session folders: the
// texts the model reads, switched-off skills, files changed after the scan, and what the
// task list tool makes of loose arguments.

#include "common/files.h"
#include "common/wait.h"
#include "executor_test_support.h"
#include "state/cache_manager.h"
#include "state/tools_config.h"
#include "tools/skills/load_skill_tool.h"
#include "tools/skills/skill_operations.h"
#include "tools/tasks/task_management_service.h"
#include "tools/tasks/todo_write_tool.h"

#include <QDir>
#include <QFile>

using namespace tegu;
using namespace tegu::test;

namespace {

} // namespace

class TestSkillAndTaskTools : public QObject, AppStateHarness {
    Q_OBJECT

    QString m_root;
    // New for each test and data row, so a task list saved by one row is not seen by the next.
    QUuid m_session;

    ToolCallReport loadSkill(const QString& arguments)
    {
        return runExecutor(executeLoadSkillTool, toolCall("load_skill", arguments), m_state.get(), m_session);
    }
    ToolCallReport writeTodos(const QString& arguments, std::optional<QUuid> session = std::nullopt)
    {
        return runExecutor([](const ToolCallContext& c) { executeTodoWriteTool(c); },
                           toolCall("todo_write", arguments), m_state.get(), session.value_or(m_session));
    }

private slots:
    void init()
    {
        // Has to come first: the lines below use m_state and put m_storeCount into the folder
        // name.
        startState();
        m_session = QUuid::createUuid();
        m_root = m_dir.filePath(QStringLiteral("skills-%1").arg(m_storeCount));
        // The body holds {{path}} and {{skillName}} on purpose, so that loadsTheWholeFile can show
        // they are left alone.
        QVERIFY(writeFile(m_root + "/demo/SKILL.md",
                          "---\nname: demo\ndescription: A demo\n---\nRun {{path}} then {{skillName}}.\n"));
        QVERIFY(writeFile(m_root + "/other/SKILL.md", "---\nname: other\ndescription: x\n---\nbody\n"));
        m_state->addSkillDirectory(m_root);
        // Checks the fixture itself. The tests below dereference findSkill's result for "demo",
        // which needs the skill to be listed.
        QCOMPARE(skills::allSkills(m_state->skillDirectories()).size(), 2);
    }
    void cleanup() { closeState(); }

    void loadsTheWholeFile()
    {
        const ToolCallReport r = loadSkill(R"({"skill_name":"demo"})");
        const QString path = m_root + "/demo/SKILL.md";
        // The file's own placeholders are not filled: the text arrives as written.
        QCOMPARE(contentOf(r), "Here are the detailed instructions for the 'demo' skill (skill detail file at " + path
                                   + "):\n\n---\nname: demo\ndescription: A demo\n---\nRun {{path}} then {{skillName}}.\n");
        QCOMPARE(r.message->name, QString("load_skill"));
        QCOMPARE(r.info.toolName, QString("load_skill"));
        QCOMPARE(r.info.query, QString("demo"));
        QCOMPARE(r.info.results->size(), 1);
        QCOMPARE(r.info.results->first().title, QString("demo"));
        QCOMPARE(r.info.results->first().description, QString("技能内容已加载"));
        QVERIFY(!r.info.error);
    }

    void notLoaded_data()
    {
        // "name" is what the model asks for, "change" what is done to the fixture first; an empty
        // change leaves it as init made it.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("change");
        // Names match exactly: neither "Demo" nor "demo " finds "demo".
        QTest::newRow("letter case") << "Demo" << "";
        QTest::newRow("extra space") << "demo " << "";
        QTest::newRow("switched off") << "demo" << "off";
        QTest::newRow("file deleted after the scan") << "demo" << "delete";
        QTest::newRow("directory removed") << "demo" << "unlist";
    }
    void notLoaded()
    {
        QFETCH(QString, name);
        QFETCH(QString, change);
        // findSkill ignores the switch and is used here just to get the id; the tool itself has to
        // respect the switch.
        if (change == "off")
            skills::setSkillEnabled(*m_state, skills::findSkill(m_state->skillDirectories(), "demo")->id, false);
        else if (change == "delete")
            QVERIFY(QFile::remove(m_root + "/demo/SKILL.md"));
        else if (change == "unlist")
            m_state->setSkillDirectories({});
        // Built as a JSON object instead of pasted text, so the name is quoted correctly whatever
        // a row holds.
        const ToolCallReport r = loadSkill(QJsonDocument(QJsonObject{{"skill_name", name}}).toJson());
        // One text serves all five rows: the model is not told whether a skill is switched off,
        // deleted or was never there.
        const QString text = "Error: Skill '" + name + "' not found.";
        QCOMPARE(contentOf(r), text);
        QCOMPARE(r.info.error, std::optional<QString>(text));
        QCOMPARE(r.info.results, std::optional<QList<Message::SearchResult>>(QList<Message::SearchResult>{}));
    }

    // A file too large or leading out of its folder is refused with the reason.
    void refused_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("text");
        QTest::newRow("over 1 MB") << "big"
                                   << "Error: Skill 'demo' was not loaded: its SKILL.md is larger than 1 MB.";
        QTest::newRow("a link out of its folder")
            << "link" << "Error: Skill 'demo' was not loaded: its SKILL.md leads out of the skill's folder.";
    }
    void refused()
    {
        QFETCH(QString, change);
        QFETCH(QString, text);
        const QString path = m_root + "/demo/SKILL.md";
        if (change == "big") {
            // The header counts towards the size. It is 39 bytes long, so the file ends up 39
            // bytes over kMaxSkillFileBytes. The skill was listed while its file was small, so the
            // limit has to be applied on loading.
            QVERIFY(writeFile(path, "---\nname: demo\ndescription: A demo\n---\n"
                                        + QByteArray(skills::kMaxSkillFileBytes, 'x')));
        } else {
            // The target exists and is readable, so the refusal is due to where the link leads and
            // not to a dangling link.
            QVERIFY(writeFile(m_dir.filePath("outside.txt"), "secret"));
            // QFile::link does not overwrite an existing file, so the real SKILL.md has to go
            // first.
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(m_dir.filePath("outside.txt"), path));
        }
        const ToolCallReport r = loadSkill(R"({"skill_name":"demo"})");
        QCOMPARE(contentOf(r), text);
        QCOMPARE(r.info.error, std::optional<QString>(text));
        QCOMPARE(r.info.results, std::optional<QList<Message::SearchResult>>(QList<Message::SearchResult>{}));
    }

    // A switched-off skill does not hide a switched-on one of the same name further down.
    void switchedOffSkillLeavesTheNextOfItsName()
    {
        const QString second = m_dir.filePath(QStringLiteral("second-%1").arg(m_storeCount));
        QVERIFY(writeFile(second + "/demo/SKILL.md", "---\nname: demo\ndescription: again\n---\nsecond copy\n"));
        // Added after m_root, so its "demo" comes second in the list.
        m_state->addSkillDirectory(second);
        // findSkill returns the first "demo", the one under m_root, so that copy is switched off
        // and the second stays on.
        skills::setSkillEnabled(*m_state, skills::findSkill(m_state->skillDirectories(), "demo")->id, false);
        QVERIFY(contentOf(loadSkill(R"({"skill_name":"demo"})")).endsWith("second copy\n"));
    }

    // A number is not turned into text: 3 gets the same answer as a missing skill_name.
    void skillNameMustBeText()
    {
        QCOMPARE(contentOf(loadSkill(R"({"skill_name":3})")), QString("参数无法解析: 缺少文本参数 \"skill_name\""));
    }

    void todoWrite_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QStringList>("stored"); // "status:content"
        // The text "true" is not the boolean true, so the call counts as a replace: the seeded A
        // is gone and B alone remains.
        QTest::newRow("merge as text replaces")
            << R"({"merge":"true","todos":[{"id":"b","status":"pending","content":"B"}]})" << QStringList{"pending:B"};
        // The 7 and the "x" are skipped without failing the call, and C between them is still
        // stored.
        QTest::newRow("non-objects dropped")
            << R"({"merge":false,"todos":[7,{"id":"c","status":"in_progress","content":"C"},"x"]})"
            << QStringList{"in_progress:C"};
        QTest::newRow("merge adds")
            << R"({"merge":true,"todos":[{"id":"d","status":"pending","content":"D"}]})"
            << QStringList{"pending:A", "pending:D"};
        // An object in place of the array counts as no tasks, and with merge false that clears the
        // seeded A.
        QTest::newRow("todos not a list empties") << R"({"merge":false,"todos":{"id":"x"}})" << QStringList{};
        // Merging sets the seeded A to completed. With nothing left unfinished the list is
        // archived, so the current list is empty.
        QTest::newRow("all finished is archived")
            << R"({"merge":true,"todos":[{"id":"a","status":"completed"}]})" << QStringList{};
    }
    void todoWrite()
    {
        QFETCH(QString, arguments);
        QFETCH(QStringList, stored);
        TaskManagementService& service = TaskManagementService::shared();
        // Each row starts from one pending task A and no history, which is what shows a merge from
        // a replace.
        QVERIFY(service.saveTodos({{"a", "pending", "A"}}, {}, m_session));

        const ToolCallReport r = writeTodos(arguments);
        // Compared twice: the text has to come from the tool's configuration, and the configured
        // text itself is pinned by the next line.
        QCOMPARE(contentOf(r), ToolsConfig::toolInfo("todo_write")->successPrompt);
        QCOMPARE(contentOf(r), QString("successfully updated the todo list."));
        QCOMPARE(r.message->name, QString("todo_write"));
        QCOMPARE(r.info.toolName, QString("todo_write"));
        QCOMPARE(r.info.query, arguments); // the raw arguments, not a summary
        // Results stay unset here, unlike load_skill's failures, which carry an empty list.
        QVERIFY(!r.info.error && !r.info.results && !r.info.args);

        QStringList got;
        for (const TodoItemFile& t : service.loadTodos(m_session).current)
            got.append(t.status + ':' + t.content);
        QCOMPARE(got, stored);
        // An emptied list and an archived one look the same to the summary: no text at all, not
        // even a heading.
        if (stored.isEmpty())
            QCOMPARE(service.todosSummary(m_session), QString());
    }

    void todoWriteFailure()
    {
        const QUuid nowhere = QUuid::createUuid();
        // /dev/null is a device and not a folder, so nothing can be created beneath it, whatever
        // rights the test runs with.
        CacheManager::shared().setCustomSessionDirectory(nowhere, "/dev/null/todos");
        // The arguments are valid, so the failure can come only from saving.
        const ToolCallReport r = writeTodos(R"({"merge":false,"todos":[]})", nowhere);
        QCOMPARE(contentOf(r), QString("fail to update the todo list."));
        QCOMPARE(r.info.error, std::optional<QString>(contentOf(r)));
    }
};

TEGU_TEST_MAIN(TestSkillAndTaskTools)
#include "test_skill_and_task_tools.moc"
