// The chat screen's state around the conversation: derived values and the send button,
// selections on the current session, appearing and changing sessions with local agents,
// the session's files and the ports of running commands.

#include "common/test_main.h"
#include "common/wait.h"
#include "conversation/engine_fixture.h"
#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace tegu;
using namespace tegu::test;

namespace {

// Drives the conversation engine with fake agents, media and tools, then reads the result back
// from the screen state and the app's sessions. Every test calls start() before it touches the
// engine, and useAgent() comes after it because it changes the current session. Agent starts and
// port scans finish only when the test answers a pending callback or releases a gate, so the state
// in between can be checked too. Results that arrive later are awaited with waitUntil; the others
// are compared right after the call.
void touch(const QString& path)
{
    // QFile does not create missing folders, so the parent is made first: for "img/a.png" that is
    // "img".
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // On failure QVERIFY returns from this helper only: the test is marked failed, but its caller
    // goes on.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
}

// QUuid writes lower-case letters within braces; the ids expected in agent starts, stops and log
// lines are upper case without braces, so the tests must build them in this form.
QString idText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

// QObject has to be the first base, as moc requires. Qt Test runs a slot once for each row of the
// slot with the same name plus "_data", and runs all the slots on one object.
class TestConversationScreen : public QObject, EngineFixture {
    Q_OBJECT

    // A local agent offered as a model, selected in the current session.
    ACPClient useAgent()
    {
        ACPClient client;
        client.id = QUuid::createUuid();
        // The client's id after "acp-" links the model to its client; the tests later expect the
        // agent to be started under that same id.
        AIModel agent = model(QStringLiteral("acp-") + idText(client.id));
        app().setAcpClients({client});
        // The ordinary chat model stays on offer, so that a test can try to switch away from the
        // agent.
        app().setModels({chatModel, agent});
        // Written straight into the session, not through selectModel(), so the set-up does not
        // depend on the rules for selecting.
        modifyCurrent([&](ChatSession& s) { s.selectedModelId = agent.id; });
        return client;
    }

private slots:
    void sendButton_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<QString>("acpStatus");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("symbol");
        // An agent model is selected in all of these rows; an empty status does not hold the
        // button back.
        QTest::newRow("idle with text") << "hi" << false << "" << true << "paperplane.fill";
        // Spaces and line breaks alone do not count as input.
        QTest::newRow("idle with spaces") << "  \n" << false << "" << false << "paperplane.fill";
        // During a reply the button stops it, so it is enabled whatever the input holds.
        QTest::newRow("streaming with spaces") << "  " << true << "" << true << "stop.fill";
        QTest::newRow("agent starting") << "hi" << false << "ACP 初始化中..." << false << "paperplane.fill";
        QTest::newRow("agent ready") << "hi" << false << "初始化完成" << true << "paperplane.fill";
    }
    void sendButton()
    {
        QFETCH(QString, input);
        QFETCH(bool, streaming);
        QFETCH(QString, acpStatus);
        start();
        useAgent();
        if (streaming) {
            // This request is never answered, so the reply is still open at the checks below. It
            // goes out before the row's input is set, because a send empties the input field.
            send(QStringLiteral("先问一句"));
            QVERIFY(screen->isStreaming());
        }
        screen->setInputText(input);
        screen->setAcpInitializationStatus(acpStatus);
        // QTEST compares with the current row's column of that name.
        QTEST(engine->sendButtonEnabled(), "enabled");
        QTEST(engine->sendButtonSymbol(), "symbol");
    }

    void toolAvailability_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("notifications");
        QTest::addColumn<bool>("tasks");
        QTest::addColumn<bool>("available");
        // Task management is on here, yet the answer is no: for this tool only the notification
        // permission counts. The task rows below show the reverse.
        QTest::newRow("notification, not allowed") << "system-notification" << false << true << false;
        QTest::newRow("notification, allowed") << "system-notification" << true << true << true;
        QTest::newRow("task tool, management off") << "task-list" << true << false << false;
        QTest::newRow("task tool, management on") << "task-list" << true << true << true;
        // The match on the tool's name is case-sensitive: with both switches off "Task-list" is
        // still available, as "web_search" is.
        QTest::newRow("capital T is an ordinary tool") << "Task-list" << false << false << true;
        QTest::newRow("other tool") << "web_search" << false << false << true;
    }
    void toolAvailability()
    {
        QFETCH(QString, id);
        QFETCH(bool, notifications);
        QFETCH(bool, tasks);
        QFETCH(bool, available);
        start();
        app().setTaskManagementEnabled(tasks);
        screen->setNotificationAuthorized(notifications);
        app().setTools({tool(id, false, false)}); // disabled tools are offered too
        QCOMPARE(engine->isToolAvailable(id), available);
        // The list and the single query must agree, or a tool could be offered that the query
        // refuses.
        QCOMPARE(engine->availableTools().contains(id), available);
    }

    void selectionsChangeTheCurrentSessionAndSave()
    {
        start();
        // Saves are counted from here, so those made during start() do not matter.
        const qint64 saves = app().saveCount();
        // The id is given twice and must be kept once.
        engine->updateSelectedToolIds({QStringLiteral("web_search"), QStringLiteral("web_search")});
        QCOMPARE(current().selectedToolIds, QStringList{"web_search"});
        const QUuid library = QUuid::createUuid();
        engine->toggleMemoryLibrary(library.toString());
        QCOMPARE(current().selectedMemoryLibraryIds, QList<QUuid>{library});
        // The second toggle with the same id takes the library out again.
        engine->toggleMemoryLibrary(library.toString());
        QVERIFY(current().selectedMemoryLibraryIds.isEmpty());
        // An empty id clears the selection: the session then holds no model at all.
        engine->selectModel(QString());
        QCOMPARE(current().selectedModelId, std::nullopt);
        // One save for each call: the tools, two toggles and the model make four.
        QCOMPARE(app().saveCount(), saves + 4);

        // Without a current session nothing changes and nothing is saved.
        app().setCurrentSessionId(std::nullopt);
        // Read after the session is cleared, so a save made by that step would not be counted
        // against the calls below.
        const qint64 before = app().saveCount();
        engine->updateSelectedToolIds({QStringLiteral("x")});
        engine->selectModel(chatModel.id.toString());
        QCOMPARE(app().saveCount(), before);
        QCOMPARE(engine->currentModel(), std::nullopt);
        QVERIFY(!engine->modelSupportsImage());
    }

    void agentModelIsLocked()
    {
        start();
        useAgent();
        const std::optional<QUuid> agentId = current().selectedModelId;
        const qint64 saves = app().saveCount();
        // With an agent selected, neither another model nor an empty id gets through, and a
        // refused choice saves nothing.
        engine->selectModel(chatModel.id.toString());
        engine->selectModel(QString());
        QCOMPARE(current().selectedModelId, agentId);
        QCOMPARE(app().saveCount(), saves);
        // Choosing the locked model itself is accepted and saves once, though the selection stays
        // the same.
        engine->selectModel(agentId->toString());
        QCOMPARE(app().saveCount(), saves + 1);
    }

    void appearAndSessionChangeRunAgents()
    {
        // The argument provides a further session, reached below as chatSessionAt(1).
        start(1);
        const ACPClient client = useAgent();
        const QString acpId = idText(client.id);
        LogCapture log;
        engine->handleAppear();
        QVERIFY(screen->notificationAuthorized() == false); // the answer comes on the main queue
        QVERIFY(waitUntil([&] { return screen->notificationAuthorized(); }));
        QCOMPARE(fakes.agents->started, QStringList{acpId});
        QCOMPARE(screen->acpInitializationStatus(), QStringLiteral("ACP 初始化中..."));
        QVERIFY(engine->isACPInitializing());
        // Answers the start by hand: success, no error, and the agent's version, which the status
        // shows in parentheses.
        fakes.agents->pending.first()(true, std::nullopt, QStringLiteral("agent@1.0"));
        QVERIFY(waitUntil([&] { return screen->acpInitializationStatus() == QStringLiteral("初始化完成 (agent@1.0)"); }));

        // The first change names no previous session and stops no agent.
        const QUuid other = app().chatSessionAt(1).id;
        // The agent's session was already current, yet the log says "from nil": what is left is
        // known only from an earlier change. So no agent is stopped here, and only the status is
        // cleared.
        app().setCurrentSessionId(other);
        QVERIFY(log.contains(QStringLiteral("[ChatView] Session changed from nil to ") + idText(other)));
        QVERIFY(fakes.agents->stopped.isEmpty());
        QCOMPARE(screen->acpInitializationStatus(), QString());
        // Back to the agent's session: the other one is left (it has no agent), the agent starts again.
        fakes.agents->runningIds.insert(acpId);
        // The agent counts as running now, so the status is complete at once, without a callback
        // and so without a version in parentheses.
        app().setCurrentSessionId(sessionId);
        QCOMPARE(screen->acpInitializationStatus(), QStringLiteral("初始化完成"));
        // This time the session being left is known, so its agent is stopped, exactly once.
        app().setCurrentSessionId(other);
        QCOMPARE(fakes.agents->stopped, QStringList{acpId});
        QVERIFY(log.contains(QStringLiteral("[ChatView] Stopped ACP connection for ") + acpId));
    }

    // An agent that ends after its start was reported ready no longer shows as ready; the
    // end of another agent changes nothing.
    void agentThatEndsShowsItEnded()
    {
        start();
        const ACPClient client = useAgent();
        const QString acpId = idText(client.id);
        engine->handleAppear();
        // No wait is needed before this: handleAppear() has asked for the agent's start by the
        // time it returns.
        fakes.agents->pending.first()(true, std::nullopt, QStringLiteral("agent@1.0"));
        QVERIFY(waitUntil([&] { return screen->acpInitializationStatus() == QStringLiteral("初始化完成 (agent@1.0)"); }));
        // The test sets no exit handler itself, so one must have been installed by now.
        QVERIFY(fakes.agents->onExit);
        fakes.agents->onExit(QStringLiteral("ANOTHER-AGENT"), QStringLiteral("Agent process exited with code 1"));
        // Compared without waiting, as the exit is handled within the call.
        QCOMPARE(screen->acpInitializationStatus(), QStringLiteral("初始化完成 (agent@1.0)"));
        fakes.agents->onExit(acpId, QStringLiteral("Agent process exited with code 5"));
        QCOMPARE(screen->acpInitializationStatus(), QStringLiteral("智能体已结束: Agent process exited with code 5"));
    }

    void agentStartFailure_data()
    {
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QString>("status");
        QTest::newRow("with text") << std::optional<QString>("initialize timeout") << "初始化失败: initialize timeout";
        // A failure that brings no text still gets a readable status through the fallback wording.
        QTest::newRow("without text") << std::optional<QString>() << "初始化失败: 未知错误";
    }
    void agentStartFailure()
    {
        QFETCH(std::optional<QString>, error);
        QFETCH(QString, status);
        start();
        useAgent();
        engine->handleAppear();
        fakes.agents->pending.first()(false, error, std::nullopt);
        QVERIFY(waitUntil([&] { return screen->acpInitializationStatus() == status; }));
    }

    void sessionFiles()
    {
        start();
        QTemporaryDir dir;
        fakes.media->directory = dir.path();
        touch(dir.filePath("main.py"));
        touch(dir.filePath(".hidden"));
        QDir(dir.path()).mkpath("sub");
        touch(dir.filePath("img/a.png"));
        touch(dir.filePath("img/a_thumb.png"));
        touch(dir.filePath("img/B.JPG"));
        touch(dir.filePath("img/notes.txt"));
        engine->checkSessionFiles();
        // The temporary folder's name differs at each run, so the files are compared by their
        // paths relative to it.
        QStringList names;
        for (const QString& url : screen->sessionFiles())
            names.append(engine->relativePath(url, QUrl::fromLocalFile(dir.path()).toString()));
        // Left out are the hidden file, the folder "sub", the thumbnail and the text file in
        // "img". The top folder's files come first; "B.JPG" shows that the ending's case does not
        // matter, and it precedes "a.png" as B (66) sorts before a (97).
        QCOMPARE(names, (QStringList{"main.py", "img/B.JPG", "img/a.png"}));

        // "img" that is not a folder: the listing fails and the list is empty.
        QDir(dir.filePath("img")).removeRecursively();
        // "main.py" is still there, but a failed listing of "img" empties the whole list instead
        // of leaving part of it.
        touch(dir.filePath("img"));
        engine->checkSessionFiles();
        QVERIFY(screen->sessionFiles().isEmpty());

        fakes.media->directory.clear();
        engine->checkSessionFiles();
        QVERIFY(screen->sessionFiles().isEmpty());
    }

    void relativePath_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected");
        QTest::newRow("below") << "file:///x/s/img/a.png" << "file:///x/s" << "img/a.png";
        // An empty result means that the file has no path relative to this base.
        QTest::newRow("elsewhere") << "file:///x/s/img/a.png" << "file:///y" << "";
        QTest::newRow("not a file URL") << "https://x/s/a.png" << "file:///x" << "";
        // The base is compared as text, not folder by folder: "/a/b" cut from "/a/bc/d" leaves
        // "c/d".
        QTest::newRow("prefix of a name") << "file:///a/bc/d" << "file:///a/b" << "c/d";
    }
    void relativePath()
    {
        QFETCH(QString, file);
        QFETCH(QString, base);
        start();
        QTEST(engine->relativePath(file, base), "expected");
    }

    void autoShowFilesTimer()
    {
        start();
        engine->handleAppear();
        // Appearing alone does not start the timer; the setting must be on as well, and changing
        // it takes effect at once.
        QVERIFY(!engine->fileCheckTimerActive());
        app().setAutoShowSessionFiles(true);
        QVERIFY(engine->fileCheckTimerActive());
        app().setAutoShowSessionFiles(false);
        QVERIFY(!engine->fileCheckTimerActive());
        app().setAutoShowSessionFiles(true);
        // The setting is still on here, so it is the disappearing alone that stops the timer.
        engine->handleDisappear();
        QVERIFY(!engine->fileCheckTimerActive());
    }

    void runningCommandsComeFromTheLiveTable()
    {
        start();
        // 4242 is listed twice and must come back once, with the order kept: 4242, then 77.
        fakes.tools->running.insert(sessionId, {4242, 4242, 77});
        // 77 has no ports and so gets no row: both rows below belong to 4242, one for each port.
        fakes.tools->ports.insert(4242, {3000, 5173});
        QCOMPARE(engine->runningCommands(), (QList<qint64>{4242, 77}));
        QSignalSpy changed(screen.get(), &ChatViewState::processPortsChanged);
        engine->updateProcessPorts();
        QVERIFY(waitUntil([&] { return screen->portRows().size() == 2; }));
        const QVariantList rows = screen->portRows();
        QCOMPARE(rows[0].toMap()["processId"].toLongLong(), 4242);
        QCOMPARE(rows[0].toMap()["url"].toString(), QStringLiteral("http://127.0.0.1:3000/"));
        QCOMPARE(rows[1].toMap()["url"].toString(), QStringLiteral("http://127.0.0.1:5173/"));
        // An unchanged probe does not announce anything.
        const int signals_ = int(changed.size());
        engine->updateProcessPorts();
        // The probe finishes later, so the test gives a stray signal time to arrive before it
        // counts.
        QTest::qWait(50);
        QCoreApplication::processEvents();
        QCOMPARE(int(changed.size()), signals_);
        // The commands end: the bar empties.
        fakes.tools->running.clear();
        // With no command left the rows are gone when the call returns; there is nothing to wait
        // for.
        engine->updateProcessPorts();
        QVERIFY(screen->portRows().isEmpty());
        QVERIFY(screen->processPorts().isEmpty());
        engine->startPortCheckTimer();
        QVERIFY(engine->portCheckTimerActive());
        engine->stopPortCheckTimer();
        QVERIFY(!engine->portCheckTimerActive());
    }

    // A scan that takes long (lsof on a busy machine) is never joined by another: refreshes asked
    // for meanwhile (the timer, commands starting and ending) become one scan when it ends, of
    // the commands running then.
    void portScansNeverOverlap()
    {
        start();
        // The semaphore starts at zero, so a scan stays at it until the test releases it. The test
        // and the fake share its ownership.
        auto gate = std::make_shared<QSemaphore>();
        fakes.tools->portScanGate = gate;
        fakes.tools->running.insert(sessionId, {4242});
        fakes.tools->ports.insert(4242, {3000});
        fakes.tools->ports.insert(77, {8080});
        for (int i = 0; i < 5; ++i)
            engine->updateProcessPorts();
        // Makes sure the first scan is under way, so that the next five refreshes fall within it.
        QVERIFY(waitUntil([&] { return fakes.tools->portScansRunning == 1; }));
        fakes.tools->running.insert(sessionId, {4242, 77});
        for (int i = 0; i < 5; ++i)
            engine->updateProcessPorts();
        // Leaves time for a second scan to show itself, if one were started.
        QTest::qWait(200);
        QCOMPARE(fakes.tools->mostPortScansAtOnce.load(), 1);
        QCOMPARE(fakes.tools->portScans().size(), 1);

        // the scan ends: its ports are shown and one more scan starts, of both commands
        gate->release();
        QVERIFY(waitUntil([&] { return fakes.tools->portScans().size() == 2; }));
        // The second scan reads the commands when it starts, so 77, added during the first, is
        // included.
        QCOMPARE(fakes.tools->portScans().at(1), (QList<qint64>{4242, 77}));
        // The first scan's result is already shown while the second still waits at the gate.
        QCOMPARE(screen->processPorts().value(4242), QList<int>{3000});
        gate->release();
        // The second scan adds 8080 for command 77 to 3000 for 4242, which makes two rows.
        QVERIFY(waitUntil([&] { return screen->portRows().size() == 2; }));
        QTest::qWait(200);
        // Ten refreshes have led to two scans; the wait shows that no third one follows.
        QCOMPARE(fakes.tools->portScans().size(), 2);
        QCOMPARE(fakes.tools->mostPortScansAtOnce.load(), 1);
    }
};

// The .moc file is included after the class because Q_OBJECT is used in a source file, not in a
// header; without it the class's meta-object code would be missing at link time.
TEGU_TEST_MAIN(TestConversationScreen)
#include "test_conversation_screen.moc"
