// Sends over 100,000 memories in the application's window: the application starts as main()
// does, on a store holding them, and its chat engine asks a loopback embedding endpoint and
// model. The main thread keeps turning its events through the first search (the index of the
// vectors made) and the second; the recalled memory reaches the model's request ahead of the
// user's message. A quit while a search runs ends the run, and nothing is sent after it.

#include "common/app_phase.h"
#include "common/busy_limit.h"
#include "common/loopback_server.h"
#include "common/main_thread_probe.h"
#include "common/qt_warnings.h"
#include "common/records.h"
#include "common/test_main.h"

#include "app/application_main.h"
#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::test;

namespace {

constexpr char kPhaseVariable[] = "TEGU_MEMORY_SEARCH_PHASE";
constexpr int kMemories = 100000;
constexpr int kDimensions = 64;
const QString kDone = QStringLiteral("完成");
const QString kRecalled = QStringLiteral("用户喜欢乌龙茶");
// A session that recalls nothing, for the send that draws the first rows of each kind.
const QUuid kPlainSession(QStringLiteral("{5e550000-0000-4000-8000-000000000001}"));
// The session that recalls up to five memories at 0.3 or more.
const QUuid kMemorySession(QStringLiteral("{5e550000-0000-4000-8000-000000000002}"));

// Longer than the window's own work: the first draw of a new kind of row compiles its shaders on
// the software renderer (up to a second under load).
constexpr qint64 kFirstSendOwnMs = busyLimitMs(2000);
// With most kinds of rows drawn once, a send costs the main thread a few frames (the first
// recalled memory's badge about 100 ms); the index of 100,000 vectors and their candidates made
// there cost about a second.
constexpr qint64 kSearchOwnMs = busyLimitMs(400);


// The query's vector: memory 0 holds it, every other memory is further from it.
QList<double> queryVector()
{
    QList<double> v(kDimensions, 0.0);
    v[0] = 1;
    return v;
}

// Values with short decimal forms, so that the store stays small: multiples of 1/8.
QList<double> memoryVector(int n)
{
    if (n == 0)
        return queryVector();
    QList<double> v(kDimensions);
    quint32 x = quint32(n) * 2654435761u;
    for (double& value : v) {
        x = x * 1664525u + 1013904223u;
        value = double(int(x >> 28) - 8) / 8;
    }
    return v;
}

// The store the child starts from: the model and the embedding endpoint on the server, two
// sessions, and the memories, all global.
bool writeStore(const QString& home, const LoopbackServer& server)
{
    const QString folder = QDir(home).filePath(QStringLiteral("data/com.tegu"));
    if (!QDir().mkpath(folder))
        return false;
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    UserDefaults store(QDir(folder).filePath(QStringLiteral("defaults.sqlite3")));
    AppState state(store, AppState::Initialisation::loadOnly);

    AIModel m = model(QStringLiteral("loopback"), true);
    m.address = server.url();
    m.token = QStringLiteral("sk-test");
    state.setModels({m});
    EmbeddingModel embedding;
    embedding.id = QUuid::createUuid();
    embedding.name = QStringLiteral("emb");
    embedding.model = QStringLiteral("emb");
    embedding.address = server.url(QStringLiteral("/v1/embeddings"));
    state.setEmbeddingModel(embedding);

    ChatSession plain = session(QStringLiteral("无记忆"));
    plain.id = kPlainSession;
    plain.selectedModelId = m.id;
    plain.maxMemoryCount = 0;
    ChatSession recalling = session(QStringLiteral("记忆"));
    recalling.id = kMemorySession;
    recalling.selectedModelId = m.id;
    state.setChatSessions({plain, recalling});
    state.setCurrentSessionId(kPlainSession);

    QList<Memory> memories;
    memories.reserve(kMemories);
    for (int i = 0; i < kMemories; ++i) {
        Memory memory;
        memory.id = QUuid::createUuid();
        memory.content = i == 0 ? kRecalled : QStringLiteral("记忆 %1").arg(i);
        memory.isGlobal = true;
        memory.embedding = memoryVector(i);
        memory.embeddingModelId = embedding.id;
        memory.createdAt = memory.updatedAt = at(kCreatedAtMs);
        memories.append(std::move(memory));
    }
    state.setMemories(std::move(memories));
    state.saveData();
    store.flush();
    return state.memories().size() == kMemories;
}

bool check(bool ok, const QString& what)
{
    if (!ok)
        std::fprintf(stdout, "MEMSEARCH-FAIL %s\n", qPrintable(what));
    std::fflush(stdout);
    return ok;
}

// In the child: one message sent in the current session until its answer is in, the main
// thread's longest busy stretch meanwhile within `limitMs`.
bool sendWithinLimit(TeguApp& app, const QString& what, qint64 limitMs)
{
    AppState& state = AppState::shared();
    const QUuid sessionId = *state.currentSessionId();
    const auto answered = [&] {
        const ChatSession* s = state.findSession(sessionId);
        return s && s->messages.size() >= 2 && s->messages.last().content == kDone && !s->messages.last().isLoading;
    };
    const qsizetype before = state.findSession(sessionId)->messages.size();
    MainThreadProbe probe;
    probe.start();
    app.chatEngine().sendMessage(QStringLiteral("我喜欢喝什么？"), std::nullopt);
    const bool done = QTest::qWaitFor([&] { return answered() && state.findSession(sessionId)->messages.size() > before; },
                                      120000);
    probe.stop();
    std::fprintf(stdout, "MEMSEARCH %s: longest stall %lld ms, of the main thread's own time %lld ms\n", qPrintable(what),
                 qlonglong(probe.longestStallMs()), qlonglong(probe.longestOwnMs()));
    return check(done, what + QStringLiteral(": answered"))
           && check(probe.longestOwnMs() < limitMs,
                    what + QStringLiteral(": the main thread was held %1 ms").arg(probe.longestOwnMs()));
}

// In the child: a send in the recalling session, and the quit as soon as its search starts.
int quitWhileSearching(int argc, char** argv)
{
    bool ok = false;
    QElapsedTimer sinceQuit;
    const int exitCode = runApplication(argc, argv, [&](TeguApp& app) {
        AppState& state = AppState::shared();
        state.setCurrentSessionId(kMemorySession);
        LogCapture log;
        app.chatEngine().sendMessage(QStringLiteral("我喜欢喝什么？"), std::nullopt);
        ok = check(QTest::qWaitFor([&] { return log.contains(QStringLiteral("searching for relevant memories")); }, 60000),
                   QStringLiteral("the search starts"));
        sinceQuit.start();
        QCoreApplication::quit();
    });
    std::fprintf(stdout, "MEMSEARCH quit while searching: ended after %lld ms\n", qlonglong(sinceQuit.elapsed()));
    return exitCode != 0 ? exitCode : (ok ? 0 : 2);
}

int runPhase(int argc, char** argv)
{
    if (qgetenv(kPhaseVariable) == "quit")
        return quitWhileSearching(argc, argv);
    bool ok = false;
    const int exitCode = runApplication(argc, argv, [&](TeguApp& app) {
        AppState& state = AppState::shared();
        ok = check(state.memories().size() == kMemories, QStringLiteral("the memories are loaded"))
             && check(QTest::qWaitForWindowExposed(app.mainWindow()), QStringLiteral("the window shows"));
        QTest::qWait(300);
        // the first save after the start, and the first rows of each kind drawn
        ok = ok && sendWithinLimit(app, QStringLiteral("first send"), kFirstSendOwnMs);
        state.setCurrentSessionId(kMemorySession);
        QTest::qWait(300);
        ok = ok && sendWithinLimit(app, QStringLiteral("first search"), kSearchOwnMs);
        ok = ok && sendWithinLimit(app, QStringLiteral("second search"), kSearchOwnMs);
        QCoreApplication::quit();
    });
    return exitCode != 0 ? exitCode : (ok ? 0 : 2);
}

} // namespace

class TestMemorySearchStall : public QObject {
    Q_OBJECT

    // Runs the phase in a child on the home, while this process serves its requests; true when
    // it ended with status 0.
    static bool runPhase(const QString& home, const QString& phase)
    {
        QProcess child;
        child.setProcessEnvironment(appPhaseEnvironment(home, kPhaseVariable, phase));
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {});
        if (!child.waitForStarted())
            return false;
        const bool ended = QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 600000);
        if (!ended) {
            child.kill();
            child.waitForFinished();
        }
        const QByteArray out = child.readAll();
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("MEMSEARCH"))
                qInfo().noquote() << line;
        const bool ok = ended && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
        if (!ok)
            qInfo().noquote() << phase << "exit" << child.exitCode() << out.right(3000);
        return ok;
    }

    static ScriptedReply answer(const RecordedRequest& r)
    {
        if (r.path().endsWith(QLatin1String("/embeddings")))
            return ScriptedReply::embedding(queryVector());
        return ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{QStringLiteral("content"), kDone}})});
    }

private slots:
    void initTestCase() { failOnQtWarnings(); }

    void sendsOverAHundredThousandMemories()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        LoopbackServer server;
        QVERIFY(server.listen());
        server.answerWith(&answer);
        QVERIFY(writeStore(home.path(), server));

        QVERIFY(runPhase(home.path(), QStringLiteral("send")));

        // the plain send, then each search's embedding before its model request, which recalls
        // the closest memory ahead of the user's message
        QStringList paths;
        for (const RecordedRequest& r : server.requests())
            paths.append(r.path());
        QCOMPARE(paths, (QStringList{"/v1/chat/completions", "/v1/embeddings", "/v1/chat/completions", "/v1/embeddings",
                                     "/v1/chat/completions"}));
        QCOMPARE(server.requests().at(0).json().value(QStringLiteral("messages")).toArray().size(), 1);
        for (int i : {2, 4}) {
            const QJsonArray sent = server.requests().at(i).json().value(QStringLiteral("messages")).toArray();
            QCOMPARE(sent.size(), i == 2 ? 2 : 4);
            QCOMPARE(sent.first().toObject().value(QStringLiteral("role")).toString(), QStringLiteral("system"));
            QVERIFY(sent.first().toObject().value(QStringLiteral("content")).toString().contains(kRecalled));
            QCOMPARE(sent.last().toObject().value(QStringLiteral("content")).toString(), QStringLiteral("我喜欢喝什么？"));
        }
    }

    void quitWhileASearchRuns()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        LoopbackServer server;
        QVERIFY(server.listen());
        server.answerWith(&answer);
        QVERIFY(writeStore(home.path(), server));
        QVERIFY(runPhase(home.path(), QStringLiteral("quit")));
        // the embedding was asked for; the model never was
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().path(), QStringLiteral("/v1/embeddings"));
        // the store holds the user's message and its answer, shown from the send on, ended as
        // interrupted; nothing left loading
        UserDefaults store(QDir(home.path()).filePath(QStringLiteral("data/com.tegu/defaults.sqlite3")));
        AppState state(store, AppState::Initialisation::loadOnly);
        const ChatSession* recalling = state.findSession(kMemorySession);
        QVERIFY(recalling);
        QCOMPARE(recalling->messages.size(), 2);
        QCOMPARE(recalling->messages.first().content, QStringLiteral("我喜欢喝什么？"));
        QVERIFY(!recalling->messages.first().isLoading);
        const Message& answer = recalling->messages.last();
        QCOMPARE(answer.role, Message::MessageRole::assistant);
        QVERIFY(!answer.isLoading);
        QCOMPARE(answer.content, QString());
        QCOMPARE(answer.displayMsg, std::optional(ConversationEngine::kInterruptedNotice));
    }
};

int main(int argc, char** argv)
{
    if (!qgetenv(kPhaseVariable).isEmpty())
        return runPhase(argc, argv);
    IsolatedHome isolatedHome;
    QCoreApplication app(argc, argv);
    TestMemorySearchStall tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_memory_search_stall.moc"
