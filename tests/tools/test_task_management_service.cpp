// The per-session task list file: format, merge rules, archiving, summary, unreadable files
// and concurrent updates of one session.

#include "common/test_main.h"
#include "platform/log.h"
#include "state/cache_manager.h"
#include "tools/tasks/task_management_service.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <thread>
#include <vector>

using namespace tegu;

namespace {

// Set in the processes the two-process test starts: the shared folder and the process's name.
const char* kChildFolderEnv = "TEGU_TASKS_CHILD_FOLDER";
const char* kChildNameEnv = "TEGU_TASKS_CHILD_NAME";

// Turns a JSON array into the item list updateTodos takes. Text that does not parse gives an empty
// list, and an element that is not an object becomes an empty one, so a slip in a test's JSON
// shows up as missing tasks rather than as an error here.
QList<QJsonObject> objects(const char* json)
{
    QList<QJsonObject> out;
    for (const QJsonValue& v : QJsonDocument::fromJson(json).array())
        out.append(v.toObject());
    return out;
}

// "id:status:content" per task.
QStringList described(const QList<TodoItemFile>& tasks)
{
    QStringList out;
    for (const TodoItemFile& t : tasks)
        out.append(t.id + ':' + t.status + ':' + t.content);
    return out;
}

// An unreadable file and an empty one both give no bytes; callers compare with content that is not
// empty.
QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the folder first, since a new session's folder does not exist until something is saved. A
// short write counts as a failure.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestTaskManagementService : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    std::unique_ptr<CacheManager> m_cache;
    // Built on *m_cache and declared after it, so it is destroyed first.
    std::unique_ptr<TaskManagementService> m_service;
    QUuid m_session;

    // Where init tells the cache to keep this session. It depends on m_session, so it has to be
    // called after the id is made.
    QString folder() const { return m_root.path() + "/" + m_session.toString(QUuid::WithoutBraces); }
    QString file() const { return folder() + "/todos.json"; }

private slots:
    void init()
    {
        m_cache = std::make_unique<CacheManager>();
        m_service = std::make_unique<TaskManagementService>(*m_cache);
        m_session = QUuid::createUuid();
        // Without this the cache would choose the place itself, and file() would point to a path
        // the service does not use.
        m_cache->setCustomSessionDirectory(m_session, folder());
    }

    void generatedIdsOnAFirstUpdate()
    {
        // The first item has no id and the second has the number 7. Neither is text, so both get a
        // generated id.
        QVERIFY(m_service->updateTodos(m_session, false, objects(R"([{"content":"a"},{"content":"b","id":7}])")));
        const auto lists = m_service->loadTodos(m_session);
        QCOMPARE(lists.current.size(), 2);
        static const QRegularExpression form("^id-\\d{13}-\\d{4}$");
        for (const TodoItemFile& t : lists.current) {
            QVERIFY2(form.match(t.id).hasMatch(), qPrintable(t.id));
            QCOMPARE(t.status, QString()); // a missing status is stored empty
        }
        // Two ids made within one update must differ, or a later merge could not tell the tasks
        // apart.
        QVERIFY(lists.current.at(0).id != lists.current.at(1).id);
        QCOMPARE(lists.current.at(1).content, "b");
        QVERIFY(lists.history.isEmpty());
        // The folder the session chose holds the file.
        QVERIFY(QFile::exists(file()));
    }

    void updates_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<bool>("merge");
        QTest::addColumn<QByteArray>("items");
        QTest::addColumn<QStringList>("after");
        // How many entries the update adds to the history, on top of the one already there.
        QTest::addColumn<int>("archived");

        const QByteArray two = R"([{"id":"a","status":"pending","content":"one"},
                                   {"id":"b","status":"in_progress","content":"two"}])";
        QTest::newRow("replace") << two << false << QByteArray(R"([{"id":"c","status":"pending","content":"x"}])")
                                 << QStringList{"c:pending:x"} << 0;
        // An empty list does not count as finished, so clearing leaves no archive entry.
        QTest::newRow("replace with nothing empties, no archive")
            << two << false << QByteArray("[]") << QStringList{} << 0;
        // Task a is sent with an empty status and the content "uno": the status stays pending, the
        // content changes, and a keeps its place before b.
        QTest::newRow("merge keeps status when empty, changes content in place")
            << two << true << QByteArray(R"([{"id":"a","status":"","content":"uno"}])")
            << QStringList{"a:pending:uno", "b:in_progress:two"} << 0;
        // A missing content is treated like an empty one, so b keeps "two" while its status
        // changes.
        QTest::newRow("merge keeps content when empty")
            << two << true << QByteArray(R"([{"id":"b","status":"completed"}])")
            << QStringList{"a:pending:one", "b:completed:two"} << 0;
        QTest::newRow("merge appends an unknown id")
            << two << true << QByteArray(R"([{"id":"z","status":"pending","content":"new"}])")
            << QStringList{"a:pending:one", "b:in_progress:two", "z:pending:new"} << 0;
        QTest::newRow("merge without items changes nothing")
            << two << true << QByteArray("[]") << QStringList{"a:pending:one", "b:in_progress:two"} << 0;
        // The first q is appended as pending with the content "first". The second finds it,
        // changes the status to in_progress and, having no content, leaves "first" in place.
        QTest::newRow("repeated ids merge into the first")
            << QByteArray("[]") << true
            << QByteArray(R"([{"id":"q","status":"pending","content":"first"},{"id":"q","status":"in_progress"}])")
            << QStringList{"q:in_progress:first"} << 0;
        // "A" is not "a": it is appended as a third task, and since a and b are unfinished,
        // nothing is archived.
        QTest::newRow("ids match exactly")
            << two << true << QByteArray(R"([{"id":"A","status":"completed","content":"cap"}])")
            << QStringList{"a:pending:one", "b:in_progress:two", "A:completed:cap"} << 0;
        // Both tasks end up finished, compared without regard to case, so they move to the history
        // as one entry and the current list is empty.
        QTest::newRow("all finished in any case is archived")
            << two << true
            << QByteArray(R"([{"id":"a","status":"COMPLETED"},{"id":"b","status":"Cancelled"}])")
            << QStringList{} << 1;
        // "done" is stored as sent but is not a finished status, so one completed task beside it
        // is not enough to archive the list.
        QTest::newRow("an unknown status is kept and not finished")
            << two << true
            << QByteArray(R"([{"id":"a","status":"completed"},{"id":"b","status":"done"}])")
            << QStringList{"a:completed:one", "b:done:two"} << 0;
        // An id that is present but empty is kept; an id is generated when there is none or it is
        // not text.
        QTest::newRow("an empty id is an id")
            << QByteArray("[]") << false << QByteArray(R"([{"id":"","status":"pending","content":"e"}])")
            << QStringList{":pending:e"} << 0;
        // The number 3 and the array become empty text, but the task itself is kept, because its
        // id is usable.
        QTest::newRow("text members of other kinds become empty")
            << QByteArray("[]") << false << QByteArray(R"([{"id":"n","status":3,"content":["x"]}])")
            << QStringList{"n::"} << 0;
    }
    void updates()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, merge);
        QFETCH(QByteArray, items);
        QFETCH(QStringList, after);
        QFETCH(int, archived);

        // One old entry is there from the start, to show that archiving appends to the history and
        // that other updates leave it alone.
        const QList<HistoryEntry> oldHistory{{{{"h", "completed", "old"}}}};
        QList<TodoItemFile> current;
        for (const QJsonObject& o : objects(before))
            current.append({o["id"].toString(), o["status"].toString(), o["content"].toString()});
        // The starting list is written directly rather than through updateTodos, so merge rules
        // and archiving have not touched it.
        QVERIFY(m_service->saveTodos(current, oldHistory, m_session));

        QVERIFY(m_service->updateTodos(m_session, merge, objects(items)));
        const auto lists = m_service->loadTodos(m_session);
        QCOMPARE(described(lists.current), after);
        QCOMPARE(lists.history.size(), 1 + archived);
        QCOMPARE(lists.history.first(), oldHistory.first());
        if (archived) {
            // The archived tasks keep their order and content, and their statuses are spelled as
            // they were sent, not lowered.
            QList<TodoItemFile> expected = current;
            expected[0].status = "COMPLETED";
            expected[1].status = "Cancelled";
            QCOMPARE(lists.history.last().todos, expected);
            QCOMPARE(m_service->todosSummary(m_session), QString());
        }
    }

    void fileFormat()
    {
        // The content covers the cases where JSON writers differ: a slash, quotes, a line break
        // and text outside ASCII.
        const QList<TodoItemFile> current{{"id-1", "pending", "read a/b \"q\"\n中文 😀"}};
        const QList<HistoryEntry> history{{{{"id-0", "completed", "x"}}}};
        QVERIFY(m_service->saveTodos(current, history, m_session));
        // Pins the exact layout: keys in alphabetical order, a space on both sides of the colon,
        // slashes escaped as \/, other scripts written as they are, and no line break at the end.
        // QJsonDocument's own output differs in such details, so swapping the writer would fail
        // here.
        const QByteArray expected = "{\n"
                                    "  \"currentTodos\" : [\n"
                                    "    {\n"
                                    "      \"content\" : \"read a\\/b \\\"q\\\"\\n中文 😀\",\n"
                                    "      \"id\" : \"id-1\",\n"
                                    "      \"status\" : \"pending\"\n"
                                    "    }\n"
                                    "  ],\n"
                                    "  \"history\" : [\n"
                                    "    {\n"
                                    "      \"todos\" : [\n"
                                    "        {\n"
                                    "          \"content\" : \"x\",\n"
                                    "          \"id\" : \"id-0\",\n"
                                    "          \"status\" : \"completed\"\n"
                                    "        }\n"
                                    "      ]\n"
                                    "    }\n"
                                    "  ]\n"
                                    "}";
        // Compared as text, so that a mismatch is printed readably.
        QCOMPARE(QString::fromUtf8(readBytes(file())), QString::fromUtf8(expected));
        const auto lists = m_service->loadTodos(m_session);
        QCOMPARE(lists.current, current);
        QCOMPARE(lists.history, history);
        // Control characters survive the round trip.
        const QList<TodoItemFile> odd{{"\x01\t", "s", "\\"}};
        QVERIFY(m_service->saveTodos(odd, {}, m_session));
        QCOMPARE(m_service->loadTodos(m_session).current, odd);
    }

    void summary()
    {
        QCOMPARE(m_service->todosSummary(m_session), QString()); // no file
        QVERIFY(m_service->updateTodos(m_session, false,
                                       objects(R"([{"id":"a","status":"pending","content":"one"},
                                                   {"id":"b","status":"in_progress","content":"two"}])")));
        // A heading, then one line per task in list order, each ended by a line break. With no
        // tasks the result is empty, without the heading.
        QCOMPARE(m_service->todosSummary(m_session),
                 "Current Todos:\nID: a: [pending] one\nID: b: [in_progress] two\n");
    }

    void unreadableFiles_data()
    {
        // Reading is stricter than updating: one missing key or one number in place of a text
        // makes the whole file unreadable, whereas updateTodos accepts such items.
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("no history") << QByteArray(R"({"currentTodos":[]})");
        QTest::newRow("task without status") << QByteArray(R"({"currentTodos":[{"id":"a","content":"c"}],"history":[]})");
        QTest::newRow("number for a text") << QByteArray(R"({"currentTodos":[{"id":1,"status":"s","content":"c"}],"history":[]})");
        QTest::newRow("not JSON") << QByteArray("my notes, not a task list");
        QTest::newRow("an array") << QByteArray("[]");
    }
    void unreadableFiles()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(writeBytes(file(), bytes));
        LogCapture log;
        const auto lists = m_service->loadTodos(m_session);
        // An unreadable file looks like an empty list to the caller; the log line is the sign that
        // something was wrong.
        QVERIFY(lists.current.isEmpty() && lists.history.isEmpty());
        QCOMPARE(m_service->todosSummary(m_session), QString());
        QVERIFY(log.contains("[TaskManagementService] ❌ 读取 todos.json 失败: "));

        // An update never writes over a file it could not read: that file is moved aside whole.
        QVERIFY(m_service->updateTodos(m_session, true, objects(R"([{"id":"a","status":"pending","content":"c"}])")));
        // The merge started from an empty list, so the new task is the only one.
        QCOMPARE(described(m_service->loadTodos(m_session).current), QStringList{"a:pending:c"});
        const QStringList aside = QDir(folder()).entryList({"todos.json.unreadable-*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        // The file moved aside has to be the original byte for byte, so that a user can still
        // recover it.
        QCOMPARE(readBytes(folder() + "/" + aside.first()), bytes);
    }

    void failedWrites()
    {
        // A session folder that cannot exist: nothing is written, the caller hears false.
        const QUuid nowhere = QUuid::createUuid();
        // /dev/null is not a folder, so making the session's folder beneath it fails for any user.
        m_cache->setCustomSessionDirectory(nowhere, "/dev/null/tasks");
        LogCapture log;
        QVERIFY(!m_service->updateTodos(nowhere, false, objects(R"([{"id":"a","status":"pending","content":"c"}])")));
        QVERIFY(log.contains("[TaskManagementService] ❌ 保存 todos.json 失败: "));
        QCOMPARE(m_service->todosSummary(nowhere), QString());
    }

    void concurrentUpdatesOfOneSessionLoseNothing()
    {
        constexpr int kThreads = 8;
        constexpr int kPerThread = 5;
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value, because the loop goes on changing it while the threads run;
            // the rest is shared by reference and outlives them, since they are joined below.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    const QString id = QStringLiteral("t%1-%2").arg(t).arg(i);
                    const QList<QJsonObject> items{QJsonObject{{"id", id}, {"status", "pending"}, {"content", id}}};
                    // Failures are counted and checked after the join: a QVERIFY in here would
                    // merely leave the lambda, not the test.
                    if (!m_service->updateTodos(m_session, true, items))
                        ++failures;
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        // 8 threads with 5 ids of their own, such as "t3-2", make 40 tasks. Each update reads the
        // list, adds one task and writes it back, so two overlapping ones without a lock would
        // leave fewer.
        QCOMPARE(m_service->loadTodos(m_session).current.size(), kThreads * kPerThread);
    }

    // Two processes, each with its own service, adding tasks to one folder's list: the lock
    // is held across the read and the write, so no update is lost.
    void updatesFromTwoProcessesLoseNothing()
    {
        constexpr int kPerProcess = 100;
        const QString sharedFolder = qEnvironmentVariable(kChildFolderEnv);
        // The same function is both parent and child. A child finds the folder in its environment,
        // does its updates and returns before the part that starts processes; without that return
        // it would start children of its own.
        if (!sharedFolder.isEmpty()) {
            // Replaces the folder init chose. The child's session id differs from the parent's,
            // but the folder decides which list is used.
            m_cache->setCustomSessionDirectory(m_session, sharedFolder);
            const QString name = qEnvironmentVariable(kChildNameEnv);
            for (int i = 0; i < kPerProcess; ++i) {
                const QString id = QStringLiteral("%1-%2").arg(name).arg(i);
                // A failed check here makes the child exit with a nonzero code, which the parent
                // looks at below.
                QVERIFY(m_service->updateTodos(m_session, true,
                                               {QJsonObject{{"id", id}, {"status", "pending"}, {"content", id}}}));
            }
            return;
        }
        QVERIFY(QDir().mkpath(folder()));
        std::vector<std::unique_ptr<QProcess>> children;
        for (const char* name : {"first", "second"}) {
            auto child = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // Passed by environment, because the command line belongs to Qt Test.
            env.insert(QString::fromLatin1(kChildFolderEnv), folder());
            env.insert(QString::fromLatin1(kChildNameEnv), QString::fromLatin1(name));
            child->setProcessEnvironment(env);
            // Puts both output channels into one, so that readAll below can show whatever the
            // child printed.
            child->setProcessChannelMode(QProcess::MergedChannels);
            // Starts this same program, with the function's name as the argument so that Qt Test
            // runs this test alone.
            child->start(QCoreApplication::applicationFilePath(), {QStringLiteral("updatesFromTwoProcessesLoseNothing")});
            QVERIFY(child->waitForStarted(60000));
            children.push_back(std::move(child));
        }
        // Waiting begins after both children are started; waiting inside the first loop would run
        // them one after the other and test nothing shared.
        for (auto& child : children) {
            QVERIFY(child->waitForFinished(180000));
            // A crash and a failed check both count; the last 4000 bytes of the child's output
            // become the message.
            QVERIFY2(child->exitStatus() == QProcess::NormalExit && child->exitCode() == 0,
                     child->readAll().right(4000).constData());
        }
        const auto lists = m_service->loadTodos(m_session);
        // 100 tasks from each child, "first-0" to "first-99" and "second-0" to "second-99", make
        // 200.
        QCOMPARE(lists.current.size(), 2 * kPerProcess);
        QStringList ids;
        for (const TodoItemFile& task : lists.current)
            ids.append(task.id);
        // Together with the count above this shows that the 200 entries are 200 different tasks.
        ids.removeDuplicates();
        QCOMPARE(ids.size(), 2 * kPerProcess);
        // Nothing was found unreadable and set aside on the way.
        QCOMPARE(QDir(folder()).entryList({"todos.json.unreadable-*"}, QDir::Files), QStringList());
    }

    void finishedTest_data()
    {
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<bool>("finished");
        // Counting an empty list as finished would file an empty entry in the history whenever a
        // list is cleared.
        QTest::newRow("empty list") << QStringList{} << false;
        QTest::newRow("completed and cancelled") << QStringList{"completed", "cancelled"} << true;
        QTest::newRow("mixed case") << QStringList{"Completed", "CANCELLED"} << true;
        QTest::newRow("one pending") << QStringList{"completed", "pending"} << false;
        QTest::newRow("in progress") << QStringList{"in_progress"} << false;
        // Case is ignored but spaces are not trimmed, so "completed " is just another unknown
        // status.
        QTest::newRow("trailing space") << QStringList{"completed "} << false;
    }
    void finishedTest()
    {
        QFETCH(QStringList, statuses);
        QFETCH(bool, finished);
        QList<TodoItemFile> tasks;
        // Id and content are the same throughout, as the status alone decides.
        for (const QString& s : statuses)
            tasks.append({"x", s, "c"});
        QCOMPARE(TaskManagementService::allTodosFinished(tasks), finished);
    }
};

TEGU_TEST_MAIN(TestTaskManagementService)
#include "test_task_management_service.moc"
