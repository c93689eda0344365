// The memory update tool with the embedding answers of a loopback endpoint: the automatic
// library, the replace rule (members of that library only, at or above the threshold), the
// order of storing and deleting, and the texts of every outcome.

#include "common/loopback_server.h"
#include "common/wait.h"
#include "executor_test_support.h"
#include "memory/memory_store.h"
#include "model_client/ai_service.h"
#include "tools/executors/memory_update_tool.h"

#include <QJsonArray>
#include <QTimer>
#include <algorithm>
#include <cmath>

using namespace tegu;
using namespace tegu::test;

namespace {

// Builds the reply in the shape of an OpenAI embeddings answer: a data array whose single entry
// holds the vector under "embedding".
ScriptedReply vectorReply(const QList<double>& v)
{
    QJsonArray a;
    for (double x : v)
        a.append(x);
    return ScriptedReply::json(QJsonObject{{"data", QJsonArray{QJsonObject{{"embedding", a}}}}});
}

// A unit vector whose cosine similarity with (1, 0) is `similarity`.
QList<double> at(double similarity) { return {similarity, std::sqrt(1 - similarity * similarity)}; }

// Leaves libraryId and embeddingModelId unset. Membership comes from the id list that
// withLibrary() fills, so a memory built here is a member only if it is passed there as one.
Memory memory(const QString& content, std::optional<QList<double>> vector, bool global = false)
{
    Memory m;
    m.id = QUuid::createUuid();
    m.content = content;
    m.isGlobal = global;
    m.embedding = vector;
    m.createdAt = m.updatedAt = QDateTime::currentDateTimeUtc();
    return m;
}

// Keeps the order of the state, so comparing the result also checks that a new memory is put last.
QStringList contents(const QList<Memory>& memories)
{
    QStringList out;
    for (const Memory& m : memories)
        out.append(m.content);
    return out;
}

} // namespace

class TestMemoryUpdateTool : public QObject, AppStateHarness {
    Q_OBJECT

    AIService m_ai;
    std::unique_ptr<LoopbackServer> m_server;
    // Built on the state and on m_ai, so it has to be dropped before the state is closed or
    // replaced.
    std::unique_ptr<MemoryStore> m_memory;

    // Starts a state for one test. The old store goes first because it refers to the old state,
    // and the new one is created last, once the embedding model is set. The returned reference is
    // good until cleanup() closes the state.
    AppState& fresh(bool withModel = true)
    {
        m_memory.reset();
        AppState& s = startState({}, AppState::Initialisation::complete);
        if (withModel) {
            EmbeddingModel model;
            model.id = QUuid::createUuid();
            model.name = "emb";
            // Sends the embedding requests to the loopback server, where the tests script the
            // answers and count the requests.
            model.address = m_server->url("/v1/embeddings");
            model.model = "emb-model";
            model.type = EmbeddingModel::ModelType::openai;
            s.setEmbeddingModel(model);
        }
        m_memory = std::make_unique<MemoryStore>(s, m_ai);
        return s;
    }

    // The automatic library holding the given memories, and the memories in the state.
    QUuid withLibrary(const QList<Memory>& members, const QList<Memory>& others = {})
    {
        // The library carries the name the tool looks for, so the tool uses this one and does not
        // create its own. Memories in others go into the state after the members, but their ids
        // are not listed in the library.
        MemoryLibrary library;
        library.id = QUuid::createUuid();
        library.name = memory_update::kLibraryName;
        for (const Memory& m : members)
            library.memoryIds.append(m.id);
        m_state->setMemoryLibraries({library});
        m_state->setMemories(members + others);
        return library.id;
    }

    // Writes one memory and waits for its report. The random session id belongs to no session,
    // which the tool does not need here.
    ToolCallReport update(const QString& text, int timeoutMs = 10000)
    {
        const QString arguments = QJsonDocument(QJsonObject{{"memory", text}}).toJson(QJsonDocument::Compact);
        return runExecutor([this](const ToolCallContext& c) { executeMemoryUpdateTool(c, *m_memory, m_ai); },
                           toolCall("memory_update", arguments), m_state.get(), QUuid::createUuid(), timeoutMs);
    }

    // Starts one write; its recorder gets the call's report.
    std::shared_ptr<ReportRecorder> startUpdate(const QString& text, const QString& callId)
    {
        // Shared between the caller and the reporter's callback, so it outlives this function and
        // can take a report that arrives later. Nothing is waited for here, which lets a test have
        // many writes under way at once.
        auto recorder = std::make_shared<ReportRecorder>();
        const QString arguments = QJsonDocument(QJsonObject{{"memory", text}}).toJson(QJsonDocument::Compact);
        ToolCallContext context;
        context.call = toolCall("memory_update", arguments, callId);
        context.functionName = context.call.name;
        context.sessionId = QUuid::createUuid();
        context.state = m_state.get();
        context.reporter = ToolReporter::create(context.call, [recorder](ToolCallReport report) {
            recorder->completion()(report);
        });
        executeMemoryUpdateTool(context, *m_memory, m_ai);
        // Set only after the tool call has returned, so a report made during the call reaches the
        // recorder while this is still false.
        recorder->started = true;
        return recorder;
    }

    // Edits a copy of the tool list and sets it back as a whole, leaving the other tools as they
    // were. Passing nullopt clears the threshold, so the tool falls back to its default.
    void setThreshold(std::optional<double> threshold)
    {
        QList<Tool> tools = m_state->tools();
        for (Tool& t : tools) {
            if (t.id == "memory-update")
                t.replaceSimilarity = threshold;
        }
        m_state->setTools(tools);
    }

private slots:
    void init()
    {
        // A new server for each test starts with no scripted replies and a request count of zero,
        // which the exact counts below rely on.
        m_server = std::make_unique<LoopbackServer>();
        QVERIFY(m_server->listen());
    }
    void cleanup()
    {
        // The store goes before the state it was built on. The server goes last, since the model's
        // address points at it.
        m_memory.reset();
        closeState();
        m_server.reset();
    }

    void withoutEmbeddingModelTheLibraryIsStillMadeOnce()
    {
        AppState& s = fresh(false);
        // The library is created before the missing model is noticed, so the first round leaves
        // one behind although the write is refused. The second round must find that library and
        // not add another.
        for (int round = 0; round < 2; ++round) {
            const ToolCallReport r = update("喜欢猫");
            QCOMPARE(contentOf(r), QString("未配置嵌入模型，无法使用记忆更新工具"));
            QCOMPARE(r.info.error, std::optional<QString>(contentOf(r)));
            QVERIFY(!r.info.results);
            QCOMPARE(r.info.toolName, QString("记忆更新"));
            QCOMPARE(r.info.query, QString("喜欢猫"));
        }
        QCOMPARE(s.memoryLibraries().size(), 1);
        QCOMPARE(s.memoryLibraries().first().name, memory_update::kLibraryName);
        QVERIFY(s.memories().isEmpty());
        QCOMPARE(m_server->requestCount(), 0);
    }

    void replaceRule_data()
    {
        QTest::addColumn<double>("memberSimilarity");   // < 0: no member
        QTest::addColumn<double>("globalSimilarity");   // < 0: no global memory
        QTest::addColumn<std::optional<double>>("threshold");
        QTest::addColumn<bool>("replaced");
        QTest::addColumn<QString>("description");
        // With no threshold set, the default decides. It must let 1.00 replace here and 0.95 in
        // the last row.
        QTest::newRow("same text") << 1.0 << -1.0 << std::optional<double>() << true << "已替换相似记忆（相似度：1.00）";
        QTest::newRow("just below the threshold") << 0.89 << -1.0 << std::optional<double>(0.9) << false
                                                  << "内容已添加到自动记忆库";
        // The threshold itself counts as similar enough: 0.9 against 0.9 replaces, while 0.89 in
        // the row above adds.
        QTest::newRow("at the threshold") << 0.9 << -1.0 << std::optional<double>(0.9) << true
                                          << "已替换相似记忆（相似度：0.90）";
        // A stored vector of (0.6, 0.8) has a cosine of 0.6 with the answer (1, 0), which is above
        // the 0.5 set for this row.
        QTest::newRow("the row's own threshold") << 0.6 << -1.0 << std::optional<double>(0.5) << true
                                                 << "已替换相似记忆（相似度：0.60）";
        // A global memory is never replaced, even when it is the nearest.
        QTest::newRow("global memory alone") << -1.0 << 1.0 << std::optional<double>() << false
                                             << "内容已添加到自动记忆库";
        // The global memory is nearer, at 1.00 against 0.95, yet the member is replaced and its
        // 0.95 reported. Taking the nearest of all memories first and checking membership
        // afterwards would find nothing to replace.
        QTest::newRow("member behind a nearer global memory") << 0.95 << 1.0 << std::optional<double>() << true
                                                              << "已替换相似记忆（相似度：0.95）";
    }
    void replaceRule()
    {
        QFETCH(double, memberSimilarity);
        QFETCH(double, globalSimilarity);
        QFETCH(std::optional<double>, threshold);
        QFETCH(bool, replaced);
        QFETCH(QString, description);
        AppState& s = fresh();
        setThreshold(threshold);
        QList<Memory> members;
        QList<Memory> others;
        if (memberSimilarity >= 0)
            members.append(memory("old member", at(memberSimilarity)));
        if (globalSimilarity >= 0)
            others.append(memory("old global", at(globalSimilarity), true));
        const QUuid libraryId = withLibrary(members, others);
        // With (1, 0) as the vector of the new text, the first component of each stored unit
        // vector is its similarity.
        m_server->enqueue(vectorReply({1, 0}));

        const ToolCallReport r = update("喜欢猫");
        QCOMPARE(contentOf(r), QString("已将喜欢猫）记忆添加到记忆库中"));
        QVERIFY(!r.info.error);
        QCOMPARE(r.info.results->size(), 1);
        QCOMPARE(r.info.results->first().title, replaced ? QString("记忆已替换") : QString("记忆已添加"));
        QCOMPARE(r.info.results->first().description, description);
        QCOMPARE(r.info.results->first().url, QString());

        // The vector of the search is the one stored: one embedding request in all.
        QCOMPARE(m_server->requestCount(), 1);
        // What should be left, in the order of the state: the member unless it was replaced, the
        // global memory if there is one, and the new memory at the end.
        QStringList expected;
        if (memberSimilarity >= 0 && !replaced)
            expected.append("old member");
        if (globalSimilarity >= 0)
            expected.append("old global");
        expected.append("喜欢猫");
        QCOMPARE(contents(s.memories()), expected);
        const Memory added = s.memories().last();
        QVERIFY(!added.isGlobal);
        QCOMPARE(added.libraryId, std::optional<QUuid>(libraryId));
        QCOMPARE(added.embedding, std::optional<QList<double>>(QList<double>{1, 0}));
        QCOMPARE(added.embeddingModelId, std::optional<QUuid>(s.embeddingModel()->id));
        QVERIFY(s.memoryLibraries().first().memoryIds.contains(added.id));
        // A replaced member must also leave the library's id list, so the count is 1. A member
        // that was kept gives 2, and a library that was empty gives 1.
        QCOMPARE(s.memoryLibraries().first().memoryIds.size(), replaced ? 1 : 1 + int(memberSimilarity >= 0));
    }

    // The new memory is in the state before the old one leaves it.
    void storedBeforeTheOldOneIsDeleted()
    {
        AppState& s = fresh();
        const Memory old = memory("old", at(1.0));
        withLibrary({old});
        QList<QStringList> seen;
        // Takes a snapshot at each change of the memories. The first must show both texts and the
        // last only the new one, so a failure between the two steps could leave a duplicate but
        // not lose the memory.
        connect(&s, &AppState::memoriesChanged, this, [&] { seen.append(contents(s.memories())); });
        m_server->enqueue(vectorReply({1, 0}));
        update("new");
        QCOMPARE(seen.value(0), (QStringList{"old", "new"}));
        QCOMPARE(seen.last(), QStringList{"new"});
    }

    void memoryWithoutVectorIsNeverReplaced()
    {
        AppState& s = fresh();
        Memory broken = memory("no vector", std::nullopt);
        broken.embeddingError = "failed";
        withLibrary({broken});
        m_server->enqueue(vectorReply({1, 0}));
        // The text is the same as the stored one, yet both are kept: similarity is judged by
        // vectors alone, and a memory without one cannot be compared.
        const ToolCallReport r = update("no vector");
        QCOMPARE(r.info.results->first().title, QString("记忆已添加"));
        QCOMPARE(contents(s.memories()), (QStringList{"no vector", "no vector"}));
    }

    void embeddingFailureStoresNothing()
    {
        AppState& s = fresh();
        // This memory would match a (1, 0) answer fully and be replaced, so its survival shows
        // that the failed request stopped the tool before the replace step.
        withLibrary({memory("kept", at(1.0))});
        m_server->enqueue(ScriptedReply::json(QJsonObject{{"error", QJsonObject{{"message", "quota"}}}}, 429));
        const ToolCallReport r = update("x");
        QVERIFY2(contentOf(r).startsWith("生成嵌入向量失败："), qPrintable(contentOf(r)));
        // Some reason must follow the prefix, but its wording is not fixed here.
        QVERIFY(contentOf(r).size() > QString("生成嵌入向量失败：").size());
        QCOMPARE(r.info.error, std::optional<QString>(contentOf(r)));
        QVERIFY(!r.info.results);
        QCOMPARE(contents(s.memories()), QStringList{"kept"});
    }

    // A vector the store could not load back, one that could never find its memory (empty,
    // zero, or as large as a number goes), or of another length than the library's while the
    // model still makes the library's length, is refused with its reason to the model;
    // nothing is stored and nothing replaced. A model changed since gives the new length again.
    void vectorRefused_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<double>("every"); // each number of the answer, when not NaN
        QTest::addColumn<qsizetype>("second"); // the answer when asked again; 0: not asked
        QTest::addColumn<QString>("message");  // empty: stored
        const double varied = qQNaN();
        QTest::newRow("700,000 dimensions") << qsizetype(700'000) << varied << qsizetype(0)
                                            << "嵌入向量过大（700000 维），记忆未保存：一条记忆最多可保存 8 MB";
        QTest::newRow("empty") << qsizetype(0) << varied << qsizetype(0)
                               << "嵌入向量为空，这条记忆无法被检索，记忆未保存";
        QTest::newRow("zeros") << qsizetype(2) << 0.0 << qsizetype(0)
                               << "嵌入向量全为零，这条记忆无法被检索，记忆未保存";
        // Each number is finite, but its square, 1e616, is beyond the range of a double, so the
        // length of the vector becomes infinite and no usable cosine can be computed.
        QTest::newRow("1e308") << qsizetype(2) << 1e308 << qsizetype(0)
                               << "嵌入向量的数值过大，这条记忆无法被检索，记忆未保存";
        // The library holds vectors of length 2 and the answer has 3. The tool then asks for the
        // vector of the stored memory again: 2 means the model still makes that length, so the new
        // vector is the odd one and is refused.
        QTest::newRow("other length than the library's")
            << qsizetype(3) << varied << qsizetype(2) << "嵌入向量维度（3）与记忆库中已有向量的维度（2）不一致，记忆未保存";
        // Asked again, the model gives 3 for the stored memory as well, so the model itself has
        // changed and the new vector is accepted.
        QTest::newRow("other length, the model changed") << qsizetype(3) << varied << qsizetype(3) << QString();
    }
    void vectorRefused()
    {
        QFETCH(qsizetype, size);
        QFETCH(double, every);
        QFETCH(qsizetype, second);
        QFETCH(QString, message);
        AppState& s = fresh();
        Memory kept = memory("kept", at(1.0));
        // Marks the stored vector as made by the current model, so a difference in length cannot
        // be explained by another model id.
        kept.embeddingModelId = s.embeddingModel()->id;
        kept.libraryId = withLibrary({kept});
        // withLibrary() stored the memory before its libraryId was known, so the completed copy is
        // set once more. Its id is the same, and the library's list still fits.
        s.setMemories({kept});
        // Gives either the same number throughout or, for NaN, numbers that rise in steps of 1e-9.
        // The long decimals keep the large reply realistic in size, and the vector is not zero.
        const auto vectorOf = [every](qsizetype size) {
            QList<double> vector(size);
            for (qsizetype i = 0; i < size; ++i)
                vector[i] = qIsNaN(every) ? 0.123456789012345 + double(i) * 1e-9 : every;
            return vector;
        };
        m_server->enqueue(vectorReply(vectorOf(size)));
        if (second > 0)
            m_server->enqueue(vectorReply(vectorOf(second)));
        const ToolCallReport r = update("x", 60000); // a reply of 14 MB, on a loaded machine
        // The second request is made only for a difference in length. The too large, empty, zero
        // and overflowing vectors are refused on the first answer alone.
        QCOMPARE(m_server->requestCount(), second > 0 ? 2 : 1);
        // The repeated request must carry the text of the stored memory and not that of the new
        // one, since it tests what the model makes of the old text today.
        if (second > 0)
            QCOMPARE(m_server->lastRequest().json().value("input").toString(), QString("kept"));
        if (message.isEmpty()) {
            QVERIFY(!r.info.error);
            QCOMPARE(r.info.results->first().title, QString("记忆已添加"));
            QCOMPARE(contents(s.memories()), (QStringList{"kept", "x"}));
            QCOMPARE(s.memories().last().embedding, std::optional<QList<double>>(vectorOf(size)));
            return;
        }
        QCOMPARE(contentOf(r), message);
        QCOMPARE(r.info.error, std::optional<QString>(message));
        QVERIFY(!r.info.results);
        QCOMPARE(contents(s.memories()), QStringList{"kept"});
        // The library's id list must be unchanged too, or it would name a memory that was not
        // stored.
        QCOMPARE(s.memoryLibraries().first().memoryIds, QList<QUuid>{kept.id});
    }

    // A round of memory writes as large as one answer may ask for, against a server that takes
    // a moment for each request and, as real ones do, keeps only a few dozen connections
    // waiting to be accepted (the others try again a second later). Every write is stored:
    // the requests go out a few at a time, and the time one waits for its turn is not taken
    // from its deadline.
    void aFullRoundOfWritesIsStored()
    {
        AppState& s = fresh();
        AIService::Timing t = m_ai.timing();
        // An answer takes 100 ms, which leaves a request plenty of its 1000 ms once it is out. If
        // the time spent queueing counted as well, the writes at the end of the queue could run
        // out of time.
        t.requestIdleMs = 1000;
        t.requestTotalMs = 1000;
        m_ai.setTiming(t);
        constexpr int kWrites = int(APIResponse::kMaxToolCalls);
        constexpr int kAnswerMs = 100;
        // Requests received but not yet answered, with their highest number in most. The handler
        // changes both by reference, so the test waits for all reports before reading them.
        int open = 0;
        int most = 0;
        m_server->handler = [&](const RecordedRequest& request, LoopbackExchange* exchange) {
            most = std::max(most, ++open);
            // Write i gets the i-th unit vector: no write replaces another.
            QList<double> vector(kWrites, 0.0);
            // The input "m12" becomes index 12. Two different unit vectors have a similarity of 0,
            // and all have the same length, so neither the replace rule nor the length check
            // interferes.
            vector[request.json().value("input").toString().mid(1).toInt()] = 1;
            // Tying the timer to the exchange keeps the callback from running on one that is
            // already gone. The count drops before the reply is played, so a request sent in
            // response to it is not counted together with the finished one.
            QTimer::singleShot(kAnswerMs, exchange, [&open, exchange, vector] {
                --open;
                exchange->play(vectorReply(vector));
            });
        };

        QList<std::shared_ptr<ReportRecorder>> writes;
        // All writes are started before the event loop gets a chance to run, so they compete for
        // the few places from the beginning.
        for (int i = 0; i < kWrites; ++i)
            writes.append(startUpdate(QStringLiteral("m%1").arg(i), QStringLiteral("call_%1").arg(i)));
        QVERIFY(waitUntil([&] { return std::all_of(writes.cbegin(), writes.cend(), [](const auto& w) {
            return !w->reports.isEmpty(); }); }, 60000));

        int failed = 0;
        QString firstError;
        for (const auto& w : std::as_const(writes)) {
            // Exactly one report per call: a second one would answer the same tool call twice.
            QCOMPARE(w->reports.size(), 1);
            if (const auto error = w->only().info.error) {
                // The old value of the counter is zero only at the first failure, so that error is
                // kept while the others are just counted.
                if (!failed++)
                    firstError = *error;
            }
        }
        QVERIFY2(failed == 0, qPrintable(QStringLiteral("%1 of %2 writes failed, first: %3").arg(failed).arg(kWrites).arg(firstError)));
        // One request per write, so none was dropped and none had to be sent again.
        QCOMPARE(m_server->requestCount(), kWrites);
        QCOMPARE(s.memories().size(), kWrites);
        QVERIFY2(most <= AIService::kEmbeddingsPerOrigin, qPrintable(QString::number(most)));
    }

    // A server that never answers: the requests out end at their deadline, the ones waiting
    // for a turn at theirs, saying why; nothing is left waiting.
    void writesThatNeverGetATurnFailInTime()
    {
        AppState& s = fresh();
        AIService::Timing t = m_ai.timing();
        // The idle limit is set far out of reach, so the total of 1500 ms ends the requests that
        // are out. The wait for a turn ends at 700 ms, before any place becomes free, so the
        // queued writes give up without having been sent.
        t.requestIdleMs = 60000;
        t.requestTotalMs = 1500;
        t.slotWaitMs = 700;
        m_ai.setTiming(t);
        // An exchange may be destroyed when its connection ends. QPointer then turns null, and the
        // loop at the end closes only those that still exist.
        QList<QPointer<LoopbackExchange>> held;
        m_server->handler = [&](const RecordedRequest&, LoopbackExchange* exchange) { held.append(exchange); };
        // Four more than may be out at once, so exactly four have to wait in the queue.
        constexpr int kWrites = AIService::kEmbeddingsPerOrigin + 4;
        QList<std::shared_ptr<ReportRecorder>> writes;
        for (int i = 0; i < kWrites; ++i)
            writes.append(startUpdate(QStringLiteral("m%1").arg(i), QStringLiteral("call_%1").arg(i)));
        QVERIFY(waitUntil([&] { return std::all_of(writes.cbegin(), writes.cend(), [](const auto& w) {
            return !w->reports.isEmpty(); }); }, 20000));
        QStringList texts;
        for (const auto& w : std::as_const(writes))
            texts.append(contentOf(w->only()));
        QVERIFY2(texts.count(QStringLiteral("生成嵌入向量失败：请求超时。")) == AIService::kEmbeddingsPerOrigin,
                 qPrintable(texts.join(QStringLiteral(" | "))));
        // The 700 ms of slotWaitMs appear as 0.7 seconds, and the limit is named so the reader can
        // see why the request was never sent.
        const QString waited = QStringLiteral("生成嵌入向量失败：同一服务器同时最多处理 %1 个嵌入请求，此请求排队 0.7 秒仍未发出")
                                   .arg(AIService::kEmbeddingsPerOrigin);
        QVERIFY2(texts.count(waited) == kWrites - AIService::kEmbeddingsPerOrigin, qPrintable(texts.join(QStringLiteral(" | "))));
        // The queued writes never reached the server. Without this check, a request sent too late
        // could pass for one that was not sent.
        QCOMPARE(m_server->requestCount(), AIService::kEmbeddingsPerOrigin);
        QVERIFY(s.memories().isEmpty());
        for (const auto& exchange : std::as_const(held))
            if (exchange)
                exchange->close();
    }

    void missingArgument()
    {
        AppState& s = fresh();
        const ToolCallReport r =
            runExecutor([this](const ToolCallContext& c) { executeMemoryUpdateTool(c, *m_memory, m_ai); },
                        toolCall("memory_update", R"({"text":"x"})"), &s, QUuid::createUuid());
        QCOMPARE(contentOf(r), QString("参数无法解析: 缺少文本参数 \"memory\""));
        // In withoutEmbeddingModelTheLibraryIsStillMadeOnce() a refused write still leaves a
        // library behind. Here the refusal comes earlier, so not even that is created.
        QVERIFY(s.memoryLibraries().isEmpty()); // nothing done before the argument was read
        QCOMPARE(m_server->requestCount(), 0);
    }
};

// The moc file is included below because the Q_OBJECT class is defined in this source file and not
// in a header.
TEGU_TEST_MAIN(TestMemoryUpdateTool)
#include "test_memory_update_tool.moc"
