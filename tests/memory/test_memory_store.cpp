// Adding, editing and deleting memories and libraries, with the embedding answers of a
// loopback endpoint; what is stored, what is logged, and what survives a restart.

#include "common/loopback_server.h"
#include "common/test_main.h"
#include "memory/memory_store.h"
#include "model_client/ai_service.h"
#include "platform/log.h"
#include "state/app_state_test_support.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::RecordedRequest;
using tegu::test::ScriptedReply;

namespace {

ScriptedReply failure(int status)
{
    return ScriptedReply::json(QJsonObject{{"error", QJsonObject{{"message", "scripted failure"}}}}, status);
}

// A vector of `size` numbers that each take about 20 characters in JSON: 700,000 of them
// make a record of about 14 MB.
QList<double> longVector(qsizetype size)
{
    QList<double> v(size);
    for (qsizetype i = 0; i < size; ++i)
        v[i] = 0.123456789012345 + double(i) * 1e-9;
    return v;
}

} // namespace

class TestMemoryStore : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

    AIService m_ai;
    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<MemoryStore> m_memory;
    QString m_path;

    EmbeddingModel embeddingModel(EmbeddingModel::ModelType type = EmbeddingModel::ModelType::openai)
    {
        EmbeddingModel m;
        m.id = QUuid(QStringLiteral("{aaaaaaaa-0000-0000-0000-000000000001}"));
        m.name = QStringLiteral("emb");
        m.address = m_server->url(QStringLiteral("/v1/embeddings"));
        m.model = QStringLiteral("emb-model");
        m.type = type;
        return m;
    }

    // A loaded state on a new store, with or without an embedding model.
    AppState& fresh(bool withModel = true)
    {
        m_memory.reset();
        m_path = newStorePath();
        AppState& s = startState(m_path);
        if (withModel)
            s.setEmbeddingModel(embeddingModel());
        m_memory = std::make_unique<MemoryStore>(s, m_ai);
        return s;
    }

    // The state as a restart would load it.
    AppState& reloaded()
    {
        m_memory.reset();
        return startState(m_path);
    }

    // The state of the store at `path`, with its memory store.
    AppState& fresh(const QString& path)
    {
        m_memory.reset();
        AppState& s = startState(path);
        m_memory = std::make_unique<MemoryStore>(s, m_ai);
        return s;
    }

    // Memories "member 0", "member 1"... with vectors of these lengths made by the model,
    // members of the library when one is given, global otherwise; stored and saved.
    QList<Memory> storeMembers(AppState& s, std::optional<QUuid> libraryId, const QList<qsizetype>& lengths)
    {
        QList<Memory> made;
        QList<Memory> memories = s.memories();
        QList<MemoryLibrary> libraries = s.memoryLibraries();
        for (qsizetype i = 0; i < lengths.size(); ++i) {
            Memory m;
            m.id = QUuid::createUuid();
            m.content = QStringLiteral("member %1").arg(i);
            m.isGlobal = !libraryId;
            m.libraryId = libraryId;
            m.embedding = longVector(lengths[i]);
            m.embeddingModelId = embeddingModel().id;
            m.createdAt = m.updatedAt = QDateTime::currentDateTimeUtc();
            made.append(m);
            memories.append(m);
            for (MemoryLibrary& lib : libraries)
                if (libraryId && lib.id == *libraryId)
                    lib.memoryIds.append(m.id);
        }
        s.setMemories(memories);
        s.setMemoryLibraries(libraries);
        s.saveData();
        return made;
    }

private slots:
    void init()
    {
        m_server = std::make_unique<LoopbackServer>();
        QVERIFY(m_server->listen());
    }
    void cleanup()
    {
        m_memory.reset();
        closeState();
        m_server.reset();
    }

    void addWithoutModelDoesNothing()
    {
        AppState& s = fresh(false);
        LogCapture log;
        m_memory->addMemory(QStringLiteral("x"), true, std::nullopt);
        QTest::qWait(50);
        QVERIFY(s.memories().isEmpty());
        QVERIFY(log.lines().isEmpty());
        QCOMPARE(m_server->requestCount(), 0);
    }

    void addStoresVectorAndMembership()
    {
        AppState& s = fresh();
        m_memory->addMemoryLibrary(QStringLiteral("lib"));
        QCOMPARE(s.memoryLibraries().size(), 1); // in the state when the call returns
        const QUuid libId = s.memoryLibraries().first().id;
        m_server->enqueue(ScriptedReply::embedding({0.5, -1, 2}));
        LogCapture log;
        const QString text = QStringLiteral("abcd\U0001F600"); // four letters and one emoji
        m_memory->addMemory(text, true, libId);
        QVERIFY(s.memories().isEmpty()); // stored when the answer arrives
        QTRY_COMPARE(s.memories().size(), 1);

        const Memory m = s.memories().first();
        QCOMPARE(m.content, text);
        QVERIFY(m.isGlobal);
        QCOMPARE(m.libraryId, std::optional<QUuid>(libId));
        QCOMPARE(m.embedding, std::optional<QList<double>>(QList<double>{0.5, -1, 2}));
        QCOMPARE(m.embeddingModelId, std::optional<QUuid>(embeddingModel().id));
        QVERIFY(!m.embeddingError);
        QCOMPARE(m.createdAt, m.updatedAt);
        QCOMPARE(s.memoryLibraries().first().memoryIds, QList<QUuid>{m.id});
        QVERIFY(log.lines().contains(QStringLiteral("[Embedding] 开始生成向量，文本长度: 5")));
        QVERIFY(log.lines().contains(QStringLiteral("[Embedding] 成功生成向量，维度: 3")));
        QCOMPARE(m_server->lastRequest().json().value("input").toString(), text);

        AppState& after = reloaded();
        QCOMPARE(after.memories().size(), 1);
        QCOMPARE(after.memories().first().embedding, m.embedding);
        QCOMPARE(after.memoryLibraries().first().memoryIds, QList<QUuid>{m.id});
    }

    void addFailures_data()
    {
        QTest::addColumn<bool>("badAddress");
        QTest::addColumn<int>("status");
        QTest::newRow("server error") << false << 500;
        QTest::newRow("address is no URL: stored before the call returns") << true << 0;
    }

    void addFailures()
    {
        QFETCH(bool, badAddress);
        QFETCH(int, status);
        AppState& s = fresh();
        if (badAddress) {
            EmbeddingModel m = embeddingModel();
            m.address = QStringLiteral("not a url");
            s.setEmbeddingModel(m);
        } else {
            m_server->enqueue(failure(status));
        }
        LogCapture log;
        const QUuid missingLibrary = QUuid::createUuid();
        m_memory->addMemory(QStringLiteral("text"), false, missingLibrary);
        if (badAddress)
            QCOMPARE(s.memories().size(), 1);
        QTRY_COMPARE(s.memories().size(), 1);
        const Memory m = s.memories().first();
        QVERIFY(!m.embedding);
        QCOMPARE(m.embeddingModelId, std::optional<QUuid>(embeddingModel().id));
        QVERIFY(m.embeddingError && !m.embeddingError->isEmpty());
        QCOMPARE(m.libraryId, std::optional<QUuid>(missingLibrary)); // kept, though no library has it
        QVERIFY(log.contains(QStringLiteral("[Embedding] 生成向量失败: ") + *m.embeddingError));
        // A memory without a vector never matches.
        std::optional<QList<MemoryHit>> hits;
        m_memory->searchMemoriesAsync({1}, {}, -1, 5, this, [&](QList<MemoryHit> found) { hits = std::move(found); });
        QTRY_VERIFY(hits.has_value());
        QVERIFY(hits->isEmpty());
    }

    // A vector that would make the record pass what a start loads, or whose length differs
    // from the library's while the model still makes the library's length, is not stored: the
    // text is kept with the reason, also through an edit, and a restart loads it.
    void vectorBounds_data()
    {
        QTest::addColumn<qsizetype>("existing"); // the library's vector length; 0: none
        QTest::addColumn<qsizetype>("size");     // the model's answer for the new text
        QTest::addColumn<qsizetype>("second");   // its answer when asked again; 0: not asked, -1: fails
        QTest::addColumn<QString>("refusal");    // empty: stored
        const QString otherLength = QStringLiteral("嵌入向量维度（4）与记忆库中已有向量的维度（3）不一致，记忆未保存");
        QTest::newRow("700,000 dimensions") << qsizetype(0) << qsizetype(700'000) << qsizetype(0)
                                            << "嵌入向量过大（700000 维），记忆未保存：一条记忆最多可保存 8 MB";
        QTest::newRow("other length, the model makes the library's")
            << qsizetype(3) << qsizetype(4) << qsizetype(3) << otherLength;
        QTest::newRow("other length, asking again fails") << qsizetype(3) << qsizetype(4) << qsizetype(-1) << otherLength;
        QTest::newRow("other length, the model changed") << qsizetype(3) << qsizetype(4) << qsizetype(4) << QString();
        QTest::newRow("the library's length") << qsizetype(3) << qsizetype(3) << qsizetype(0) << QString();
        QTest::newRow("3,072 dimensions, first of the library")
            << qsizetype(0) << qsizetype(3072) << qsizetype(0) << QString();
    }
    void vectorBounds()
    {
        QFETCH(qsizetype, existing);
        QFETCH(qsizetype, size);
        QFETCH(qsizetype, second);
        QFETCH(QString, refusal);
        AppState& s = fresh();
        m_memory->addMemoryLibrary(QStringLiteral("lib"));
        const QUuid libId = s.memoryLibraries().first().id;
        if (existing > 0)
            storeMembers(s, libId, {existing});
        const auto enqueueSecond = [&] {
            if (second > 0)
                m_server->enqueue(ScriptedReply::embedding(longVector(second)));
            else if (second < 0)
                m_server->enqueue(failure(500));
        };
        const QList<double> vector = longVector(size);
        m_server->enqueue(ScriptedReply::embedding(vector));
        enqueueSecond();
        LogCapture log;
        m_memory->addMemory(QStringLiteral("new"), false, libId);
        QTRY_COMPARE_WITH_TIMEOUT(s.memories().size(), int(existing > 0) + 1, 30000);
        const Memory added = s.memories().last();
        QCOMPARE(added.content, QStringLiteral("new"));
        if (refusal.isEmpty()) {
            QCOMPARE(added.embedding, std::optional<QList<double>>(vector));
            QVERIFY(!added.embeddingError);
        } else {
            QVERIFY(!added.embedding);
            QCOMPARE(added.embeddingError, std::optional<QString>(refusal));
            QVERIFY(log.contains(QStringLiteral("[Embedding] 向量未保存: ") + refusal));
        }
        // Asked again for a text of the library's vectors, only when the lengths differ.
        QCOMPARE(m_server->requestCount(), second != 0 ? 2 : 1);
        if (second != 0)
            QCOMPARE(m_server->lastRequest().json().value("input").toString(), QStringLiteral("member 0"));

        // An edit with the same answer is refused the same way and keeps its text; a model
        // known to have changed is not asked again.
        const bool askedAgain = second != 0 && !refusal.isEmpty();
        Memory edited = added;
        edited.content = QStringLiteral("edited");
        m_server->enqueue(ScriptedReply::embedding(vector));
        if (askedAgain)
            enqueueSecond();
        m_memory->updateMemory(edited);
        QTRY_COMPARE_WITH_TIMEOUT(s.memories().last().content, QStringLiteral("edited"), 30000);
        QCOMPARE(s.memories().last().embeddingError, refusal.isEmpty() ? std::nullopt : std::optional<QString>(refusal));
        QCOMPARE(m_server->requestCount(), (second != 0 ? 2 : 1) + 1 + int(askedAgain));

        AppState& after = reloaded();
        QCOMPARE(after.memories().size(), int(existing > 0) + 1);
        const Memory loaded = after.memories().last();
        QCOMPARE(loaded.content, QStringLiteral("edited"));
        QCOMPARE(loaded.embedding, refusal.isEmpty() ? std::optional<QList<double>>(vector) : std::nullopt);
        QVERIFY(after.memoryLibraries().first().memoryIds.contains(loaded.id));
    }

    // A vector that can never find its memory (empty, zero, or as large as a number goes) is
    // not stored: the text is kept with the reason, as for any refused vector.
    void unsearchableVectorsAreRefused_data()
    {
        QTest::addColumn<QList<double>>("vector");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("empty") << QList<double>{} << QStringLiteral("嵌入向量为空，这条记忆无法被检索，记忆未保存");
        QTest::newRow("zeros") << QList<double>{0, 0, 0} << QStringLiteral("嵌入向量全为零，这条记忆无法被检索，记忆未保存");
        QTest::newRow("1e308") << QList<double>{1e308, 0.5, 0.25}
                               << QStringLiteral("嵌入向量的数值过大，这条记忆无法被检索，记忆未保存");
    }
    void unsearchableVectorsAreRefused()
    {
        QFETCH(QList<double>, vector);
        QFETCH(QString, refusal);
        AppState& s = fresh();
        m_server->enqueue(ScriptedReply::embedding(vector));
        LogCapture log;
        QCOMPARE(m_memory->addMemory(QStringLiteral("new"), true, std::nullopt), std::nullopt);
        QTRY_COMPARE(s.memories().size(), 1);
        const Memory added = s.memories().first();
        QVERIFY(!added.embedding);
        QCOMPARE(added.embeddingError, std::optional<QString>(refusal));
        QVERIFY(log.contains(QStringLiteral("[Embedding] 向量未保存: ") + refusal));
    }

    // A text that alone passes what a start loads of a memory is refused at once, when added
    // or edited: nothing is asked of the model, and nothing stored, also when the model fails.
    void textPastTheBoundIsRefused()
    {
        AppState& s = fresh();
        const QString huge(int(Memory::kMaxStoredBytes) + 1024, u'x');
        m_server->enqueue(failure(500));
        LogCapture log;
        const std::optional<QString> refused = m_memory->addMemory(huge, true, std::nullopt);
        QVERIFY(refused && refused->startsWith(QStringLiteral("记忆文本过长（")));
        QVERIFY2(refused->endsWith(QStringLiteral("），记忆未保存：一条记忆最多可保存 8 MB")), qPrintable(*refused));
        QVERIFY(log.contains(QStringLiteral("[Embedding] 记忆未保存: ") + *refused));
        QTest::qWait(200);
        QCOMPARE(s.memories().size(), 0);
        QCOMPARE(m_server->requestCount(), 0);

        m_server->enqueue(ScriptedReply::embedding({1, 2, 3}));
        QCOMPARE(m_memory->addMemory(QStringLiteral("short"), true, std::nullopt), std::nullopt);
        QTRY_COMPARE(s.memories().size(), 1);
        Memory edited = s.memories().first();
        edited.content = huge;
        QCOMPARE(m_memory->updateMemory(edited), refused);
        QTest::qWait(200);
        QCOMPARE(s.memories().first().content, QStringLiteral("short"));
        QCOMPARE(m_server->requestCount(), 1);
    }

    // An edit re-embeds with the current model beside vectors of other lengths: the only
    // member of its library, a library of mixed lengths from earlier models, a model changed
    // since; only an answer of a length neither the others nor the model asked again give
    // is refused. Global memories are checked among themselves as a library's are.
    void editBesideOtherLengths_data()
    {
        QTest::addColumn<bool>("global");
        QTest::addColumn<QList<qsizetype>>("lengths"); // the edited memory's first, then the others'
        QTest::addColumn<qsizetype>("answer");
        QTest::addColumn<qsizetype>("second"); // 0: not asked
        QTest::addColumn<bool>("stored");
        using L = QList<qsizetype>;
        QTest::newRow("only member, new length") << false << L{3} << qsizetype(5) << qsizetype(0) << true;
        QTest::newRow("mixed lengths, one of them") << false << L{3, 3, 4} << qsizetype(4) << qsizetype(0) << true;
        QTest::newRow("mixed lengths, its own again") << false << L{3, 3, 4} << qsizetype(3) << qsizetype(0) << true;
        QTest::newRow("others of one length, the model changed")
            << false << L{3, 4, 4} << qsizetype(3) << qsizetype(3) << true;
        QTest::newRow("mixed lengths, a third one") << false << L{3, 3, 4} << qsizetype(5) << qsizetype(3) << false;
        QTest::newRow("global, another length") << true << L{2, 2} << qsizetype(1) << qsizetype(2) << false;
        QTest::newRow("global, the model changed") << true << L{2, 2} << qsizetype(1) << qsizetype(1) << true;
    }
    void editBesideOtherLengths()
    {
        QFETCH(bool, global);
        QFETCH(QList<qsizetype>, lengths);
        QFETCH(qsizetype, answer);
        QFETCH(qsizetype, second);
        QFETCH(bool, stored);
        AppState& s = fresh();
        m_memory->addMemoryLibrary(QStringLiteral("lib"));
        const QUuid libId = s.memoryLibraries().first().id;
        const QList<Memory> members = storeMembers(s, global ? std::optional<QUuid>() : libId, lengths);
        // Vectors of another length elsewhere play no part.
        storeMembers(s, global ? std::optional<QUuid>(libId) : std::nullopt, {answer + 1});
        AppState& state = fresh(m_path);
        QCOMPARE(state.memories().size(), lengths.size() + 1); // mixed lengths load

        Memory edited = members.first();
        edited.content = QStringLiteral("edited");
        m_server->enqueue(ScriptedReply::embedding(longVector(answer)));
        if (second > 0)
            m_server->enqueue(ScriptedReply::embedding(longVector(second)));
        m_memory->updateMemory(edited);
        QTRY_COMPARE(state.memories().first().content, QStringLiteral("edited"));
        const Memory after = state.memories().first();
        QCOMPARE(m_server->requestCount(), second > 0 ? 2 : 1);
        if (stored) {
            QCOMPARE(after.embedding, std::optional<QList<double>>(longVector(answer)));
            QVERIFY(!after.embeddingError);
        } else {
            QCOMPARE(after.embedding, members.first().embedding); // the vector of the text before
            QCOMPARE(after.embeddingError,
                     std::optional<QString>(QStringLiteral("嵌入向量维度（%1）与记忆库中已有向量的维度（%2）不一致，记忆未保存")
                                                .arg(answer)
                                                .arg(second)));
        }
    }

    // After a model change every member is edited at once: one more request settles the new
    // length for all of them, and each keeps its new vector.
    void wholeLibraryAfterModelChange()
    {
        constexpr int kMembers = 20;
        AppState& s = fresh();
        m_memory->addMemoryLibrary(QStringLiteral("lib"));
        const QUuid libId = s.memoryLibraries().first().id;
        const QList<Memory> members = storeMembers(s, libId, QList<qsizetype>(kMembers, 3));
        m_server->answerWith([](const RecordedRequest&) { return ScriptedReply::embedding(longVector(5)); });
        for (Memory m : members) {
            m.content += QStringLiteral(" again");
            m_memory->updateMemory(m);
        }
        QTRY_VERIFY([&] {
            const QList<Memory> memories = s.memories();
            return std::all_of(memories.cbegin(), memories.cend(),
                               [](const Memory& m) { return m.content.endsWith(QStringLiteral(" again")); });
        }());
        for (const Memory& m : reloaded().memories()) {
            QCOMPARE(m.embedding, std::optional<QList<double>>(longVector(5)));
            QVERIFY(!m.embeddingError);
        }
        QCOMPARE(m_server->requestCount(), kMembers + 1);
    }

    void customTypeUsesTheCustomRequest()
    {
        AppState& s = fresh();
        s.setEmbeddingModel(embeddingModel(EmbeddingModel::ModelType::custom)); // empty token
        m_server->enqueue(ScriptedReply::embedding({1}));
        m_memory->addMemory(QStringLiteral("x"), true, std::nullopt);
        QTRY_COMPARE(s.memories().size(), 1);
        QVERIFY(!m_server->lastRequest().hasHeader("Authorization"));

        s.setEmbeddingModel(embeddingModel(EmbeddingModel::ModelType::openai));
        m_server->enqueue(ScriptedReply::embedding({1}));
        m_memory->addMemory(QStringLiteral("y"), true, std::nullopt);
        QTRY_COMPARE(s.memories().size(), 2);
        QCOMPARE(m_server->lastRequest().header("Authorization"), QByteArray("Bearer "));
    }

    void editFailureKeepsOldVector()
    {
        AppState& s = fresh();
        m_server->enqueue(ScriptedReply::embedding({1, 0}));
        m_memory->addMemory(QStringLiteral("old"), true, std::nullopt);
        QTRY_COMPARE(s.memories().size(), 1);
        const Memory before = s.memories().first();

        QTest::qWait(5); // a later updatedAt
        Memory edited = before;
        edited.content = QStringLiteral("new");
        m_server->enqueue(failure(500));
        LogCapture log;
        m_memory->updateMemory(edited);
        QCOMPARE(s.memories().first().content, QStringLiteral("old")); // until the answer
        QTRY_COMPARE(s.memories().first().content, QStringLiteral("new"));
        const Memory after = s.memories().first();
        QCOMPARE(after.embedding, before.embedding);
        QCOMPARE(after.embeddingModelId, before.embeddingModelId);
        QVERIFY(after.embeddingError);
        QVERIFY(after.updatedAt > before.updatedAt);
        QCOMPARE(after.createdAt, before.createdAt);
        QVERIFY(log.contains(QStringLiteral("[Embedding] 更新向量失败: ") + *after.embeddingError));

        // A successful re-embedding replaces the vector and clears the error.
        m_server->enqueue(ScriptedReply::embedding({0, 2}));
        m_memory->updateMemory(s.memories().first());
        QTRY_COMPARE(s.memories().first().embedding, std::optional<QList<double>>(QList<double>{0, 2}));
        QVERIFY(!s.memories().first().embeddingError);
    }

    void editWithoutModelStoresAsGiven()
    {
        AppState& s = fresh(false);
        Memory m;
        m.id = QUuid::createUuid();
        m.content = QStringLiteral("a");
        m.createdAt = m.updatedAt = QDateTime::fromSecsSinceEpoch(1000, Qt::UTC);
        s.setMemories({m});
        m.content = QStringLiteral("b");
        m_memory->updateMemory(m);
        QCOMPARE(s.memories().first(), m); // updatedAt untouched

        Memory unknown = m;
        unknown.id = QUuid::createUuid();
        m_memory->updateMemory(unknown);
        QCOMPARE(s.memories(), QList<Memory>{m});
    }

    // Two edits in flight: the answer that arrives last wins; an edit of a memory deleted
    // meanwhile is dropped.
    void editsInFlight()
    {
        AppState& s = fresh();
        m_server->enqueue(ScriptedReply::embedding({1}));
        m_memory->addMemory(QStringLiteral("v0"), true, std::nullopt);
        QTRY_COMPARE(s.memories().size(), 1);
        Memory m = s.memories().first();

        m_server->enqueue(ScriptedReply::embedding({1}).withHeadDelay(400)); // first request, answered last
        m_server->enqueue(ScriptedReply::embedding({2}));
        m.content = QStringLiteral("v1");
        m_memory->updateMemory(m);
        QVERIFY(m_server->waitForRequests(2));
        m.content = QStringLiteral("v2");
        m_memory->updateMemory(m);
        QTRY_COMPARE(s.memories().first().content, QStringLiteral("v2"));
        QTRY_COMPARE(s.memories().first().content, QStringLiteral("v1"));

        m_server->enqueue(ScriptedReply::embedding({3}).withHeadDelay(200));
        m.content = QStringLiteral("v3");
        m_memory->updateMemory(m);
        m_memory->deleteMemory(m.id);
        QTest::qWait(500);
        QVERIFY(s.memories().isEmpty());
    }

    void deleteMemoryLeavesNoMembership()
    {
        AppState& s = fresh(false);
        Memory a, b;
        a.id = QUuid::createUuid();
        b.id = QUuid::createUuid();
        s.setMemories({a, b});
        MemoryLibrary l1, l2;
        l1.id = QUuid::createUuid();
        l1.memoryIds = {a.id, b.id, a.id};
        l2.id = QUuid::createUuid();
        l2.memoryIds = {a.id};
        s.setMemoryLibraries({l1, l2});
        m_memory->deleteMemory(a.id);
        QCOMPARE(s.memories(), QList<Memory>{b});
        QCOMPARE(s.memoryLibraries()[0].memoryIds, QList<QUuid>{b.id});
        QVERIFY(s.memoryLibraries()[1].memoryIds.isEmpty());
        QCOMPARE(reloaded().memories().size(), 1);
    }

    void deleteLibrary()
    {
        AppState& s = fresh(false);
        Memory a;
        a.id = QUuid::createUuid();
        s.setMemories({a});
        m_memory->addMemoryLibrary(QStringLiteral("same"));
        m_memory->addMemoryLibrary(QStringLiteral("same")); // names need not be unique
        QCOMPARE(s.memoryLibraries().size(), 2);
        const QUuid first = s.memoryLibraries()[0].id, second = s.memoryLibraries()[1].id;
        QVERIFY(!s.memoryLibraries()[0].isDefaultEnabled);

        s.setSelectedMemoryLibraryId(second);
        m_memory->deleteMemoryLibrary(first);
        QCOMPARE(s.selectedMemoryLibraryId(), std::optional<QUuid>(second));
        m_memory->deleteMemoryLibrary(second);
        QCOMPARE(s.selectedMemoryLibraryId(), std::nullopt);
        QVERIFY(s.memoryLibraries().isEmpty());
        QCOMPARE(s.memories().size(), 1); // members stay
    }

    // Default libraries are selected in new sessions; existing sessions keep theirs.
    void defaultLibraries()
    {
        AppState& s = fresh(false);
        m_memory->addMemoryLibrary(QStringLiteral("a"));
        m_memory->addMemoryLibrary(QStringLiteral("b"));
        const QUuid b = s.memoryLibraries()[1].id;
        m_memory->setLibraryDefaultEnabled(b, true);
        m_memory->setLibraryDefaultEnabled(QUuid::createUuid(), true); // names nothing
        QVERIFY(!s.memoryLibraries()[0].isDefaultEnabled);
        QVERIFY(s.memoryLibraries()[1].isDefaultEnabled);
        s.createNewSession();
        QCOMPARE(s.chatSessions().first().selectedMemoryLibraryIds, QList<QUuid>{b});
        QVERIFY(reloaded().memoryLibraries()[1].isDefaultEnabled);
    }
};

TEGU_TEST_MAIN(TestMemoryStore)
#include "test_memory_store.moc"
