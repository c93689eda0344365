// The memory page without a window: what a row shows of a memory, adding, editing and
// deleting through the memory store against a loopback embedding endpoint (and its
// failures), the one memory under edit, the libraries' default switch, the dialogs' checks
// and the progress of a run of embeddings.

#include "common/loopback_server.h"
#include "common/test_main.h"
#include "memory/memory_store.h"
#include "model_client/ai_service.h"
#include "state/app_state_test_support.h"
#include "views/settings/memory_settings_page.h"

#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace tegu;
using tegu::test::LoopbackExchange;
using tegu::test::LoopbackServer;
using tegu::test::RecordedRequest;
using tegu::test::ScriptedReply;

namespace {

// One fixed id, shared by embeddingModel() and the name test, so a memory's embeddingModelId can
// be made to match the configured model or deliberately miss it.
const QUuid kModelId(QStringLiteral("{aaaaaaaa-0000-0000-0000-000000000001}"));

// Builds a memory by hand, without the store or a request. No embedding and an empty embedding are
// different inputs here, which is why the argument is an optional list. Both times are equal, so a
// test that needs an update has to move updatedAt itself.
Memory memoryWith(std::optional<QList<double>> embedding, std::optional<QString> error = std::nullopt)
{
    Memory m;
    m.id = QUuid::createUuid();
    m.content = QStringLiteral("x");
    m.embedding = std::move(embedding);
    m.embeddingError = std::move(error);
    m.createdAt = m.updatedAt = QDateTime::currentDateTimeUtc();
    return m;
}

// Rows carry their id as text without braces, so the wanted id is written the same way before
// comparing. An id that is not listed gives an empty map; callers use isEmpty() on it to prove
// that a memory is absent from a list.
QVariantMap rowWithId(const QVariantList& rows, const QUuid& id)
{
    for (const QVariant& row : rows)
        if (row.toMap().value("id").toString() == id.toString(QUuid::WithoutBraces))
            return row.toMap();
    return {};
}

} // namespace

// Drives the page through its C++ interface only. A test calls fresh() for a state, store and page
// on a new path, puts a scripted answer on the loopback server, acts on the page, and waits for
// the state to change, because saving a memory finishes only after the server has answered.
// Results are then read from the state, from the page's row maps, or from a state opened again
// with reloaded().
class TestMemorySettingsPage : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

    AIService m_ai;
    // The page is given a pointer to the store, and both are built on the state. Declared in this
    // order they are destroyed page first, then store, then server, the same order that cleanup()
    // follows.
    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<MemoryStore> m_memory;
    std::unique_ptr<MemorySettingsPage> m_page;
    // The path fresh() opened last, kept so that reloaded() can open the same data again.
    QString m_path;

    // Built on each call because every test has its own server: the address is valid only after
    // init() has made that server listen.
    EmbeddingModel embeddingModel()
    {
        EmbeddingModel m;
        m.id = kModelId;
        m.name = QStringLiteral("emb");
        m.address = m_server->url(QStringLiteral("/v1/embeddings"));
        m.model = QStringLiteral("emb-model");
        return m;
    }

    // The old page and store go before startState(), since they were built on the state it
    // replaces. The model is set before the page is made, so the page starts out with it; pass
    // false to watch the model arrive later.
    AppState& fresh(bool withModel = true)
    {
        m_page.reset();
        m_memory.reset();
        m_path = newStorePath();
        AppState& s = startState(m_path);
        if (withModel)
            s.setEmbeddingModel(embeddingModel());
        m_memory = std::make_unique<MemoryStore>(s, m_ai);
        m_page = std::make_unique<MemorySettingsPage>(s, m_memory.get());
        return s;
    }

    // Opens the same path in a new state, so what it returns is what was really saved. There is no
    // page or store afterwards: check rows first, and copy out any value of the earlier state that
    // is still needed.
    AppState& reloaded()
    {
        m_page.reset();
        m_memory.reset();
        return startState(m_path);
    }

    // A memory stored through the page with this vector.
    Memory added(AppState& s, const QString& text, bool global, QList<double> vector = {0.1, 0.2})
    {
        // The answer must be queued before saveMemory() sends its request. The default vector has
        // two values, a length that editChangingTheLength() counts on.
        m_server->enqueue(ScriptedReply::embedding(vector));
        const qsizetype before = s.memories().size();
        // Opening sets the scope but leaves the library choice alone, so a library picked before
        // this call still applies to the memory being added.
        m_page->openAddMemory(global);
        m_page->setNewMemoryContent(text);
        m_page->saveMemory();
        // The memory joins the list only once its embedding request has ended, so the count is
        // awaited. A QTRY macro cannot be used in a function that returns a value; on a timeout
        // the caller gets a default Memory instead.
        if (!QTest::qWaitFor([&] { return s.memories().size() == before + 1; }, 10000))
            return {};
        // Relies on new memories being appended at the end of the list.
        return s.memories().last();
    }

private slots:
    // Qt Test runs this before each test function and each data row, so queued answers and request
    // counts never carry over from one to the next.
    void init()
    {
        m_server = std::make_unique<LoopbackServer>();
        QVERIFY(m_server->listen());
    }
    // Also runs after a failed test. The order matters: page, then store, then the state under
    // them, and the server last, so that nothing is left using an object that is already gone.
    void cleanup()
    {
        m_page.reset();
        m_memory.reset();
        closeState();
        m_server.reset();
    }

    void preview_data()
    {
        QTest::addColumn<std::optional<QList<double>>>("embedding");
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QString>("preview");
        QTest::addColumn<QString>("style");
        QList<double> long1536;
        // Value i is i / 1000, so each printed number tells its own index: the head 0.0000 to
        // 0.0020 is indexes 0 to 2, and the tail 1.5320 to 1.5350 is indexes 1532 to 1535.
        for (int i = 0; i < 1536; ++i)
            long1536 << i / 1000.0;
        QTest::newRow("error wins over a vector") << std::optional<QList<double>>(QList<double>{1.0}) << std::optional<QString>("boom")
                                                 << "生成失败: boom" << "error";
        QTest::newRow("1536 values: three, then four")
            << std::optional<QList<double>>(long1536) << std::optional<QString>()
            << "[0.0000, 0.0010, 0.0020 ... 1.5320, 1.5330, 1.5340, 1.5350]" << "vector";
        // Head and tail are taken independently, up to three values from the front and up to four
        // from the back. A short vector therefore shows the same values on both sides of the dots.
        QTest::newRow("one value on both sides") << std::optional<QList<double>>(QList<double>{0.25}) << std::optional<QString>()
                                                 << "[0.2500 ... 0.2500]" << "vector";
        QTest::newRow("two values") << std::optional<QList<double>>(QList<double>{1, 2}) << std::optional<QString>()
                                    << "[1.0000, 2.0000 ... 1.0000, 2.0000]" << "vector";
        // With five values the two ends overlap: the head is indexes 0 to 2 and the tail indexes 1
        // to 4, so -0.5 appears only once.
        QTest::newRow("negative keeps its sign") << std::optional<QList<double>>(QList<double>{-0.5, 0, 0, 0, 0})
                                                 << std::optional<QString>()
                                                 << "[-0.5000, 0.0000, 0.0000 ... 0.0000, 0.0000, 0.0000, 0.0000]"
                                                 << "vector";
        // The style follows whether a vector is present at all, not whether it holds values. An
        // empty one gets the same text as a missing one, but keeps the style "vector".
        QTest::newRow("empty stored vector: missing, secondary")
            << std::optional<QList<double>>(QList<double>{}) << std::optional<QString>() << "向量未生成" << "vector";
        QTest::newRow("no vector: missing, orange")
            << std::optional<QList<double>>() << std::optional<QString>() << "向量未生成" << "missing";
    }
    // Both functions are static and look only at the memory, so no state, store or page is started
    // here.
    void preview()
    {
        QFETCH(std::optional<QList<double>>, embedding);
        QFETCH(std::optional<QString>, error);
        const Memory m = memoryWith(embedding, error);
        QTEST(MemorySettingsPage::embeddingPreview(m), "preview");
        QTEST(MemorySettingsPage::previewStyle(m), "style");
    }

    void modelNameAndUpdateTime()
    {
        EmbeddingModel configured;
        configured.id = kModelId;
        configured.name = QStringLiteral("emb");
        Memory m = memoryWith(QList<double>{1});
        // A memory without a model id has no name to show at all, which is different from the
        // unknown-model text below.
        QCOMPARE(MemorySettingsPage::embeddingModelName(m, configured), std::nullopt);
        m.embeddingModelId = kModelId;
        QCOMPARE(MemorySettingsPage::embeddingModelName(m, configured), std::optional<QString>("emb"));
        // An id is set but there is no configured model to match it. The result is the same as for
        // an id that belongs to some other model, as checked next.
        QCOMPARE(MemorySettingsPage::embeddingModelName(m, std::nullopt), std::optional<QString>("未知模型"));
        m.embeddingModelId = QUuid::createUuid();
        QCOMPARE(MemorySettingsPage::embeddingModelName(m, configured), std::optional<QString>("未知模型"));

        // The update time is shown only when it is more than one second after creation: gaps of
        // 500 ms and of exactly 1000 ms stay hidden, 2 s shows.
        m.updatedAt = m.createdAt.addMSecs(500);
        QVERIFY(!MemorySettingsPage::showsUpdate(m));
        m.updatedAt = m.createdAt.addMSecs(1000);
        QVERIFY(!MemorySettingsPage::showsUpdate(m));
        m.updatedAt = m.createdAt.addSecs(2);
        QVERIFY(MemorySettingsPage::showsUpdate(m));
    }

    void withoutModelNothingIsListed()
    {
        AppState& s = fresh(false);
        Memory m = memoryWith(QList<double>{1});
        m.isGlobal = true;
        s.setMemories({m});
        QVERIFY(!m_page->hasEmbeddingModel());
        // Attached after setMemories(), so that only signals caused by setting the model are
        // counted.
        QSignalSpy lists(m_page.get(), &MemorySettingsPage::listsChanged);
        s.setEmbeddingModel(embeddingModel());
        QVERIFY(m_page->hasEmbeddingModel());
        QVERIFY(lists.count() > 0);
    }

    void addGlobalStoresWithVectorAndKeepsScope()
    {
        AppState& s = fresh();
        // Three values fit the head completely and are fewer than the tail's four, so the preview
        // checked below prints the whole vector twice.
        const Memory m = added(s, QStringLiteral("  likes tea  "), true, {0.5, -1, 2});
        QCOMPARE(m.content, QStringLiteral("  likes tea  ")); // untrimmed
        QVERIFY(m.isGlobal);
        // The text sent for embedding is the stored text, spaces included, so the vector belongs
        // to exactly what is kept.
        QCOMPARE(m_server->lastRequest().json().value("input").toString(), QStringLiteral("  likes tea  "));
        const QVariantMap row = rowWithId(m_page->globalMemories()->rows(), m.id);
        QCOMPARE(row.value("preview").toString(), "[0.5000, -1.0000, 2.0000 ... 0.5000, -1.0000, 2.0000]");
        QCOMPARE(row.value("modelName").toString(), "emb");
        QVERIFY(row.value("hasModelName").toBool());
        // The sheet closed and emptied its text; the scope stays.
        QVERIFY(!m_page->showingAddMemory());
        QVERIFY(m_page->newMemoryContent().isEmpty());
        QVERIFY(m_page->newMemoryIsGlobal());
        QCOMPARE(reloaded().memories().size(), 1);
    }

    void embeddingFailureStillStoresTheMemory()
    {
        AppState& s = fresh();
        // An HTTP 500 with an error body. The request fails, yet the memory is still expected in
        // the list, with the failure recorded in place of a vector.
        m_server->enqueue(ScriptedReply::json(QJsonObject{{"error", QJsonObject{{"message", "scripted failure"}}}}, 500));
        // The dialog is not opened first: a new page already has the global scope, which is why
        // the row is looked up in the global list.
        m_page->setNewMemoryContent(QStringLiteral("remember"));
        m_page->saveMemory();
        QTRY_COMPARE_WITH_TIMEOUT(s.memories().size(), 1, 10000);
        const QVariantMap row = rowWithId(m_page->globalMemories()->rows(), s.memories().first().id);
        QCOMPARE(row.value("previewStyle").toString(), "error");
        QVERIFY2(row.value("preview").toString().startsWith("生成失败: "), qPrintable(row.value("preview").toString()));
        QVERIFY(!s.memories().first().embedding);
    }

    void libraryMemoriesAndTheDefaultSwitch()
    {
        AppState& s = fresh();
        m_page->openAddLibrary();
        m_page->setNewLibraryName(QStringLiteral(" 工作 "));
        QVERIFY(m_page->canCreateLibrary());
        m_page->saveLibrary();
        QCOMPARE(s.memoryLibraries().size(), 1);
        QCOMPARE(s.memoryLibraries().first().name, QStringLiteral(" 工作 "));
        QVERIFY(!m_page->showingAddLibrary());
        QVERIFY(m_page->newLibraryName().isEmpty());
        // Entry 0 is the prompt to choose a library, so the first real library has index 1. The
        // name keeps its surrounding spaces, as memory text does.
        QCOMPARE(m_page->libraryOptions(), QStringList({"选择记忆库", " 工作 "}));

        m_page->openAddMemory(false);
        m_page->setSelectedLibraryIndex(1);
        const Memory inLibrary = added(s, QStringLiteral("a"), false);
        // A global memory while the hidden library choice still holds the library: on both lists.
        const Memory both = added(s, QStringLiteral("b"), true);
        // A row is a copied map, not a live view. That is why row(0) is fetched again after the
        // switch is set, instead of reading this variable.
        QVariantMap library = m_page->libraries()->row(0);
        QCOMPARE(library.value("countText").toString(), "2 条记忆");
        QCOMPARE(qobject_cast<RowListModel*>(library.value("memories").value<QObject*>())->count(), 2);
        // A memory's place in the global list depends on its own flag, while the library's list
        // depends on the ids the library holds. So "a" is in one list and "b" in both.
        QVERIFY(rowWithId(m_page->globalMemories()->rows(), inLibrary.id).isEmpty());
        QVERIFY(!rowWithId(m_page->globalMemories()->rows(), both.id).isEmpty());

        // The switch writes the flag and saves; the card shows what is stored.
        QVERIFY(!library.value("isDefaultEnabled").toBool());
        m_page->setLibraryDefaultEnabled(library.value("id").toString(), true);
        QVERIFY(m_page->libraries()->row(0).value("isDefaultEnabled").toBool());
        QVERIFY(reloaded().memoryLibraries().first().isDefaultEnabled);
    }

    void libraryWithoutChoiceListsNowhere()
    {
        AppState& s = fresh();
        m_page->setNewMemoryIsGlobal(false);
        // Index 0 is the prompt, not a library. A memory that is not global and has no library
        // chosen is listed on neither side.
        QCOMPARE(m_page->selectedLibraryIndex(), 0);
        added(s, QStringLiteral("lost"), false);
        QCOMPARE(m_page->globalMemories()->count(), 0);
        QCOMPARE(m_page->libraries()->count(), 0);
    }

    void editSavesTheLastTextAndReembeds()
    {
        AppState& s = fresh();
        const Memory first = added(s, QStringLiteral("one"), true);
        const Memory second = added(s, QStringLiteral("two"), true);

        // toggleEdit() has three outcomes: with nothing under edit it starts, with the id already
        // under edit it saves and ends, and with another id it moves the edit there without
        // saving. It takes an id with braces, while editingId gives it back without them.
        m_page->toggleEdit(first.id.toString());
        QCOMPARE(m_page->editingId(), first.id.toString(QUuid::WithoutBraces));
        // the text under edit is the page's, for a row made again to show: the stored one at
        // first, then as typed
        QCOMPARE(m_page->property("editText").toString(), QStringLiteral("one"));
        QSignalSpy typed(m_page.get(), &MemorySettingsPage::editTextChanged);
        m_page->updateEditText(QStringLiteral("one, unsaved"));
        QCOMPARE(typed.size(), 1);
        QCOMPARE(m_page->property("editText").toString(), QStringLiteral("one, unsaved"));
        // Another pencil: the first one's unsaved text is dropped, nothing is asked for.
        const int requests = m_server->requestCount();
        m_page->toggleEdit(second.id.toString());
        QCOMPARE(m_page->editingId(), second.id.toString(QUuid::WithoutBraces));
        QCOMPARE(m_page->editingMemory()->content, QStringLiteral("two"));
        QCOMPARE(m_page->property("editText").toString(), QStringLiteral("two"));
        QCOMPARE(m_server->requestCount(), requests);

        m_page->updateEditText(QStringLiteral("two, edited"));
        m_server->enqueue(ScriptedReply::embedding({9, 8}));
        // Editing ends at once, before the answer arrives. The stored content changes only after
        // the new vector has come, hence the wait below.
        m_page->toggleEdit(second.id.toString()); // "保存"
        QVERIFY(m_page->editingId().isEmpty());
        QCOMPARE(m_page->property("editText").toString(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(s.memories().last().content, QStringLiteral("two, edited"), 10000);
        QCOMPARE(s.memories().last().embedding, std::optional<QList<double>>(QList<double>{9, 8}));
        QCOMPARE(s.memories().first().content, QStringLiteral("one"));
        QCOMPARE(m_server->lastRequest().json().value("input").toString(), QStringLiteral("two, edited"));

        // An edit whose vector fails keeps the old vector and shows the error.
        m_page->toggleEdit(first.id.toString());
        // An edit may empty a memory, although the add dialog does not accept empty text.
        m_page->updateEditText(QString());
        m_server->enqueue(ScriptedReply::json(QJsonObject{{"error", QJsonObject{{"message", "no"}}}}, 500));
        m_page->toggleEdit(first.id.toString());
        // Waits for the error because it is the sign that the failed request has ended. The new
        // text is stored even so, beside the vector made for the old text.
        QTRY_VERIFY_WITH_TIMEOUT(s.memories().first().embeddingError.has_value(), 10000);
        QCOMPARE(s.memories().first().content, QString());
        QCOMPARE(s.memories().first().embedding, first.embedding);
        QCOMPARE(rowWithId(m_page->globalMemories()->rows(), first.id).value("previewStyle").toString(), "error");

        // Cancel ends editing without a request.
        m_page->toggleEdit(first.id.toString());
        const int before = m_server->requestCount();
        m_page->cancelEdit();
        QVERIFY(m_page->editingId().isEmpty());
        // Gives the event loop time to deliver a request sent by mistake; comparing the counts
        // immediately could miss it.
        QTest::qWait(50);
        QCOMPARE(m_server->requestCount(), before);
    }

    // An edit may change the vector's length: the only memory of its kind, or beside others
    // when the model asked again gives the new length too (it was changed). Otherwise the
    // answer is refused: the row shows why, and the vector of the text before stays.
    void editChangingTheLength_data()
    {
        QTest::addColumn<bool>("alone");
        QTest::addColumn<QList<double>>("second"); // the model's answer when asked again; empty: not asked
        QTest::addColumn<bool>("stored");
        // The edit is always answered with one value, {9}, while the stored vectors have two.
        // Alone, there is nothing to disagree with, so it is stored after a single request.
        QTest::newRow("only global memory") << true << QList<double>{} << true;
        // The second answer has one value, like {9}, which confirms the new length. It is {9} that
        // gets stored; {5} serves only as the check.
        QTest::newRow("beside another, the model changed") << false << QList<double>{5} << true;
        // The second answer has two values, like the stored vectors, so the single value of {9} is
        // taken as wrong and refused.
        QTest::newRow("beside another, the model did not") << false << QList<double>{5, 6} << false;
    }
    void editChangingTheLength()
    {
        QFETCH(bool, alone);
        QFETCH(QList<double>, second);
        QFETCH(bool, stored);
        AppState& s = fresh();
        const Memory edited = added(s, QStringLiteral("one"), true);
        if (!alone)
            added(s, QStringLiteral("two"), true);
        // Counted after the adds, so the comparison below covers the edit alone: one request when
        // the model is not asked again, two when it is.
        const int before = m_server->requestCount();

        m_page->toggleEdit(edited.id.toString());
        m_page->updateEditText(QStringLiteral("one, edited"));
        m_server->enqueue(ScriptedReply::embedding({9}));
        if (!second.isEmpty())
            m_server->enqueue(ScriptedReply::embedding(second));
        m_page->toggleEdit(edited.id.toString());
        // The text changes in all three cases, a refused vector included, so it can serve as the
        // sign that the edit is finished.
        QTRY_COMPARE(s.memories().first().content, QStringLiteral("one, edited"));
        QCOMPARE(m_server->requestCount(), before + 1 + int(!second.isEmpty()));
        const QVariantMap row = rowWithId(m_page->globalMemories()->rows(), edited.id);
        if (stored) {
            QCOMPARE(s.memories().first().embedding, std::optional<QList<double>>(QList<double>{9}));
            QCOMPARE(row.value("previewStyle").toString(), "vector");
        } else {
            QCOMPARE(s.memories().first().embedding, edited.embedding);
            QCOMPARE(row.value("previewStyle").toString(), "error");
            QCOMPARE(row.value("preview").toString(),
                     QStringLiteral("生成失败: 嵌入向量维度（1）与记忆库中已有向量的维度（2）不一致，记忆未保存"));
        }
        // Copied before reloaded() replaces the state that s refers to.
        const std::optional<QList<double>> kept = s.memories().first().embedding;
        QCOMPARE(reloaded().memories().first().embedding, kept);
    }

    void deleteRemovesMemoryAndLibrary()
    {
        AppState& s = fresh();
        m_page->setNewLibraryName(QStringLiteral("lib"));
        m_page->saveLibrary();
        // The library just saved sits behind the prompt entry, so it is index 1; added() then
        // files the memory under it.
        m_page->setSelectedLibraryIndex(1);
        const Memory m = added(s, QStringLiteral("gone soon"), false);
        QCOMPARE(s.memoryLibraries().first().memoryIds, QList<QUuid>{m.id});
        m_page->deleteMemory(m.id.toString());
        QVERIFY(s.memories().isEmpty());
        // Deleting a memory must also take its id out of the library, or the card's count would
        // still include it.
        QVERIFY(s.memoryLibraries().first().memoryIds.isEmpty());
        QCOMPARE(m_page->libraries()->row(0).value("countText").toString(), "0 条记忆");
        m_page->deleteLibrary(s.memoryLibraries().first().id.toString());
        QCOMPARE(m_page->libraries()->count(), 0);
        AppState& after = reloaded();
        QVERIFY(after.memories().isEmpty());
        QVERIFY(after.memoryLibraries().isEmpty());
    }

    void dialogChecks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << "" << false;
        // The ideographic space U+3000 counts as blank too, like the ASCII spaces and line breaks.
        QTest::newRow("spaces and line breaks") << "  \n\t \u3000" << false;
        QTest::newRow("one letter among spaces") << "  a \n" << true;
    }
    void dialogChecks()
    {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        fresh();
        m_page->setNewMemoryContent(text);
        QCOMPARE(m_page->canAddMemory(), enabled);
        m_page->setNewLibraryName(text);
        QCOMPARE(m_page->canCreateLibrary(), enabled);
    }

    void cancelEmptiesTextButKeepsChoice()
    {
        AppState& s = fresh();
        m_page->setNewLibraryName(QStringLiteral("lib"));
        m_page->saveLibrary();
        m_page->openAddMemory(false);
        m_page->setSelectedLibraryIndex(1);
        m_page->setNewMemoryContent(QStringLiteral("draft"));
        m_page->cancelAddMemory();
        QVERIFY(!m_page->showingAddMemory());
        m_page->openAddMemory(true);
        QVERIFY(m_page->newMemoryContent().isEmpty());
        QVERIFY(m_page->newMemoryIsGlobal());
        // The choice made before the cancel survives both the cancel and opening the dialog again
        // for a global memory; only the text is emptied.
        QCOMPARE(m_page->selectedLibraryIndex(), 1);
        QVERIFY(s.memories().isEmpty());
    }

    void progressWhileManyAreEmbedded()
    {
        AppState& s = fresh();
        // QPointer turns null if the server deletes an exchange, where a plain pointer would
        // dangle.
        QList<QPointer<LoopbackExchange>> held;
        // Keeps each request open without answering, so the progress stands still until the test
        // responds. Requests are held in order of arrival, and the checks below use only counts,
        // never which memory was answered.
        m_server->handler = [&](const RecordedRequest&, LoopbackExchange* exchange) { held.append(exchange); };
        for (int i = 0; i < 3; ++i) {
            m_page->setNewMemoryContent(QStringLiteral("m%1").arg(i));
            m_page->saveMemory();
        }
        QVERIFY(m_page->isEmbedding());
        // Checked before the event loop has run: saveMemory() counts its run at once, not when the
        // server sees the request.
        QCOMPARE(m_page->progressText(), QStringLiteral("正在生成向量 0/3"));
        QTRY_COMPARE_WITH_TIMEOUT(held.size(), 3, 10000);
        const QByteArray body = R"({"data":[{"embedding":[1,0]}]})";
        held[0]->respond(200, "application/json", body);
        QTRY_COMPARE_WITH_TIMEOUT(m_page->progressText(), QStringLiteral("正在生成向量 1/3"), 10000);
        QCOMPARE(s.memories().size(), 1);
        // A failed request counts as finished as well, and its memory is stored without a vector,
        // so the run ends with all three in the list.
        held[1]->respond(500, "application/json", R"({"error":{"message":"x"}})");
        held[2]->respond(200, "application/json", body);
        QTRY_VERIFY_WITH_TIMEOUT(!m_page->isEmbedding(), 10000);
        QVERIFY(m_page->progressText().isEmpty());
        QCOMPARE(s.memories().size(), 3);
        // The next run counts from nothing again.
        m_page->setNewMemoryContent(QStringLiteral("again"));
        m_page->saveMemory();
        // The total is 1, not 4, because the finished run was cleared. This request is still held
        // when the test ends, so cleanup() takes the page and store down with a run in progress.
        QCOMPARE(m_page->progressText(), QStringLiteral("正在生成向量 0/1"));
    }
};

TEGU_TEST_MAIN(TestMemorySettingsPage)
#include "test_memory_settings_page.moc"
