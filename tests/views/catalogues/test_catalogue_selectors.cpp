// The two catalogue pickers without a window: searching, choosing, confirming into the
// caller's fields, and what they list from the cached and the freshly downloaded catalogue
// (served by a loopback server).

#include "catalogues/auth_provider_service.h"
#include "catalogues/catalogue_addresses.h"
#include "catalogues/model_provider_service.h"
#include "common/loopback_server.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/catalogues/embedding_model_selector_view_model.h"
#include "views/catalogues/model_selector_view_model.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::ScriptedReply;

namespace {

// Cached models built here differ only in id and name; the remaining values are fixed, so a test
// that finds a difference between two of them must have got it from one of these two strings.
ChatModelInfo chatModel(const QString& id, const QString& name)
{
    return {id, name, {"text"}, true, false, 8192};
}

ChatModelProvider chatProvider(const QString& id, const QString& name, QList<ChatModelInfo> models,
                               const QString& endpoint = {})
{
    return {id, name, true, endpoint.isEmpty() ? "https://" + id + ".example/v1/chat/completions" : endpoint,
            std::move(models)};
}

// The downloaded form of one provider.
QJsonObject downloaded(const QString& id, const QString& name, const QStringList& modelIds,
                       const QString& api = {})
{
    // The display name is the upper-cased id, so "m2" comes back as "M2" and a test can tell which
    // form a row shows. QJsonObject keeps its keys sorted, so the order of modelIds is lost:
    // models reach the document in id order.
    QJsonObject models;
    for (const QString& m : modelIds)
        models.insert(m, QJsonObject{{"id", m}, {"name", m.toUpper()},
                                     {"modalities", QJsonObject{{"input", QJsonArray{"text"}},
                                                                {"output", QJsonArray{"text"}}}}});
    // An empty api is replaced by a base address ending in /v1, without the chat path that the
    // cached form carries. A test that needs a trailing slash or another path passes api itself.
    return {{"id", id}, {"name", name}, {"npm", "@ai-sdk/openai-compatible"},
            {"api", api.isEmpty() ? "https://" + id + ".example/v1" : api}, {"models", models}};
}

// Builds the document the loopback server hands out: one object keyed by provider id. Two
// providers with the same id would leave just the later one, and the keys are sorted, so passing q
// before p still writes p first.
QByteArray catalogueDocument(const QList<QJsonObject>& providers)
{
    QJsonObject root;
    for (const QJsonObject& p : providers)
        root.insert(p.value("id").toString(), p);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Reads the rows in display order. A row without a "name" key adds an empty string instead of
// being skipped, so the length of the result still equals the number of rows.
QStringList names(const QVariantList& rows)
{
    QStringList out;
    for (const QVariant& row : rows)
        out << row.toMap().value("name").toString();
    return out;
}

// The flags line up with the rows, so {false, true} means that the second listed row is
// highlighted. A missing "selected" key counts as false.
QList<bool> selected(const QVariantList& rows)
{
    QList<bool> out;
    for (const QVariant& row : rows)
        out << row.toMap().value("selected").toBool();
    return out;
}

// The fields a caller hands a chat picker, and what its callback received.
struct ChatCaller {
    // These three are the bound fields, which the picker writes through pointers. The got...
    // fields below hold what arrived as callback arguments, kept apart so that the two routes can
    // be compared.
    std::optional<ChatModelProvider> provider;
    std::optional<ChatModelInfo> model;
    QString customName;
    int calls = 0;
    std::optional<ChatModelProvider> gotProvider;
    std::optional<ChatModelInfo> gotModel;
    QString gotName;
    // Worked out inside the callback, because afterwards it could no longer be told whether the
    // fields or the call came first.
    bool fieldsWrittenFirst = false;

    ModelSelectorViewModel::Bindings bindings() { return {&provider, &model, &customName}; }
    ModelSelectorViewModel::OnSelect onSelect()
    {
        // Dereferences p once the provider field is known to be set, so it relies on being called
        // with a provider. The model may be absent, as it is for a custom name, and then the field
        // has to be empty too.
        return [this](const auto& p, const auto& m, const QString& n) {
            ++calls;
            gotProvider = p;
            gotModel = m;
            gotName = n;
            // The settings window reads the fields, not the arguments.
            fieldsWrittenFirst = provider.has_value() && provider->id == p->id
                                 && model.has_value() == m.has_value();
        };
    }
};

} // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around each one and around
// every data row. Slots ending in _data fill the table for the slot of the same name. The services
// live in members so that the helpers can rebuild them and the tests can reach them after the
// picker is built.
class TestCatalogueSelectors : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Numbers the store files. It keeps counting across tests, because one object runs them all,
    // so the first store is s1.sqlite3, the next s2.sqlite3, and no test opens a file that an
    // earlier one filled.
    int m_count = 0;
    // Declared after the directory and before the services built on it. Members are destroyed in
    // reverse order, so the services go first, then the store, and the directory that holds its
    // file is removed last.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<ModelProviderService> m_catalogue;
    std::unique_ptr<AuthProviderService> m_auth;
    // Replaced for every test, so routes and the request count start from nothing each time.
    std::unique_ptr<LoopbackServer> m_server;

    // A fresh store holding these cached lists (none: no cache), and services on it.
    void startWith(const std::optional<CachedProvidersData>& cache, const QList<AuthProviderInfo>& auth = {})
    {
        // The services were constructed from a reference to the old store, so they are released
        // before the assignment to m_store below destroys it.
        m_catalogue.reset();
        m_auth.reset();
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        // Without a cache the key is left unwritten, which is a different case from a cache
        // holding two empty lists.
        if (cache)
            m_store->setData(ModelProviderService::cacheKey, QJsonDocument(cache->toJson()).toJson());
        QJsonArray authArray;
        for (const AuthProviderInfo& a : auth)
            authArray.append(a.toJson());
        // Written even for an empty list, so the authorization cache is present in every test and
        // holds just what the test passed in.
        m_store->setData(AuthProviderService::cacheKey, QJsonDocument(authArray).toJson());
        // Both caches are already in the store when the services are constructed, so the cached
        // lists are there however early a service reads them. Changes to the state, such as added
        // agents, have to come after startWith, because it replaces the state object.
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_catalogue = std::make_unique<ModelProviderService>(*m_store);
        m_auth = std::make_unique<AuthProviderService>(*m_store);
    }

    // Default inputs give the ordinary picker over the whole catalogue. Passing a provider id,
    // with or without a list of authorized model names, gives the picker that is fixed to that one
    // provider.
    std::unique_ptr<ModelSelectorViewModel> chatSelector(ChatCaller& caller, ModelSelectorViewModel::Inputs inputs = {})
    {
        return std::make_unique<ModelSelectorViewModel>(*m_state, *m_catalogue, *m_auth, caller.bindings(),
                                                        caller.onSelect(), std::move(inputs));
    }

    // A picker over three providers, shown from the cache; the refresh fails (nothing served).
    std::unique_ptr<ModelSelectorViewModel> threeProviders(ChatCaller& caller)
    {
        // The tests choose by row number, so this order matters: 0 is OpenRouter, 1 is Deep Seek,
        // 2 is Zhipu AI. Names, ids and endpoints differ on purpose: "Deep Seek" has a blank that
        // its id lacks, and "Sonnet" has the id claude-x.
        startWith(CachedProvidersData{
            {chatProvider("openrouter", "OpenRouter", {chatModel("gpt-4o", "GPT-4o"), chatModel("claude-x", "Sonnet")},
                          "https://openrouter.ai/api/v1/chat/completions"),
             chatProvider("deepseek", "Deep Seek", {chatModel("deepseek-chat", "DeepSeek V3")}),
             chatProvider("zhipuai", "Zhipu AI", {chatModel("glm-4", "GLM 4"), chatModel("glm-4v", "GLM 4 Vision")})},
            {}});
        auto vm = chatSelector(caller);
        vm->loadProviders();
        // Waiting here lets the failed refresh finish first, so a test that uses this picker is
        // not disturbed by a late answer between its steps.
        waitForIdle(*vm);
        return vm;
    }

    // The check sits in a function returning void because QVERIFY returns from the function it
    // stands in. On a timeout it therefore marks the test as failed but leaves only this helper,
    // and the calling test carries on with its next line.
    static void waitForIdle(CatalogueSelectorViewModel& vm)
    {
        QVERIFY(test::waitUntil([&] { return !vm.isLoadingData(); }));
    }

private slots:
    void init()
    {
        // A new server has no routes, so a test that adds none gets a failing refresh and works
        // from the cache. Tests that need a fresh catalogue add their route before calling
        // loadProviders().
        m_server = std::make_unique<LoopbackServer>();
        QVERIFY(m_server->listen());
        // The address is a setting shared by the whole process, so it has to be set again for each
        // server and is taken back in cleanup() before the server goes.
        catalogues::setModelCatalogueURL(m_server->url("/models.json"));
    }
    void cleanup()
    {
        catalogues::setModelCatalogueURL({});
        m_server.reset();
    }

    void providerSearch_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("empty lists all") << "" << QStringList{"OpenRouter", "Deep Seek", "Zhipu AI"};
        QTest::newRow("part of a name") << "rout" << QStringList{"OpenRouter"};
        QTest::newRow("case does not matter") << "ZHIPU" << QStringList{"Zhipu AI"};
        // The provider with this id is named "Deep Seek", and the blank keeps "deepseek" from
        // matching the name, so a hit could only come from the id.
        QTest::newRow("an id is not searched") << "deepseek" << QStringList{};
        QTest::newRow("an endpoint is not searched") << "openrouter.ai" << QStringList{};
        // A single blank is searched for as it stands: it occurs in "Deep Seek" and "Zhipu AI" but
        // not in "OpenRouter". If it were trimmed it would become the empty search and list all
        // three.
        QTest::newRow("a blank is not trimmed") << " " << QStringList{"Deep Seek", "Zhipu AI"};
    }
    void providerSearch()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, listed);
        ChatCaller caller;
        auto vm = threeProviders(caller);
        vm->setSearchText(search);
        QCOMPARE(names(vm->providerRows()), listed);
    }

    void modelSearch_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("empty lists all") << "" << QStringList{"GLM 4", "GLM 4 Vision"};
        QTest::newRow("by name, any case") << "vision" << QStringList{"GLM 4 Vision"};
        // "GLM 4 Vision" has a blank between the 4 and the V, so "4v" is not in the name and the
        // row is found through its id glm-4v. Model search thus looks at ids, which provider
        // search does not.
        QTest::newRow("by id when the name has it not") << "4v" << QStringList{"GLM 4 Vision"};
        QTest::newRow("nothing") << "gpt" << QStringList{};
    }
    void modelSearch()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, listed);
        ChatCaller caller;
        auto vm = threeProviders(caller);
        // Row 2 is Zhipu AI, whose two models are the ones the table expects.
        vm->selectProvider(2);
        vm->setModelSearchText(search);
        QCOMPARE(names(vm->modelRows()), listed);
        // The header counts every model of the provider, whatever the search hides.
        QCOMPARE(vm->modelCountText(), "2 个模型");
    }

    void choosingMovesThroughTheFourStates()
    {
        ChatCaller caller;
        auto vm = threeProviders(caller);
        // Nothing chosen: the placeholder, "确定" disabled.
        QVERIFY(!vm->hasCurrentProvider());
        QVERIFY(!vm->canConfirm());
        QVERIFY(vm->modelRows().isEmpty());

        // A provider only: still disabled; its header shows where the key will go.
        vm->setModelSearchText("glm");
        vm->selectProvider(0);
        QVERIFY(vm->hasCurrentProvider());
        QVERIFY(!vm->canConfirm());
        QCOMPARE(vm->endpointText(), "API: https://openrouter.ai/api/v1/chat/completions");
        QVERIFY(vm->currentProviderCompatible());
        QCOMPARE(selected(vm->providerRows()), (QList<bool>{true, false, false}));
        // The model search stays and filters the new provider's models at once.
        QCOMPARE(names(vm->modelRows()), QStringList{});
        vm->selectProvider(2);
        QCOMPARE(vm->modelSearchText(), "glm");
        QCOMPARE(names(vm->modelRows()), (QStringList{"GLM 4", "GLM 4 Vision"}));

        // A provider search that hides the chosen provider leaves it chosen.
        vm->setSearchText("Open");
        QCOMPARE(vm->currentProviderName(), "Zhipu AI");
        QCOMPARE(names(vm->modelRows()), (QStringList{"GLM 4", "GLM 4 Vision"}));

        // A catalogue model.
        vm->selectModel(1);
        QVERIFY(vm->canConfirm());
        QCOMPARE(selected(vm->modelRows()), (QList<bool>{false, true}));

        // Custom mode takes the highlight away; an empty name disables, a blank enables.
        vm->selectCustomModel();
        QVERIFY(vm->showCustomInput());
        QCOMPARE(selected(vm->modelRows()), (QList<bool>{false, false}));
        QVERIFY(!vm->canConfirm());
        // The name is tested for being empty, not for being blank, so one space is enough to
        // enable confirming.
        vm->setCustomModelName(" ");
        QVERIFY(vm->canConfirm());
        QCOMPARE(caller.customName, " "); // typed straight into the caller's field

        // Back to a model row: custom mode ends, the typed name stays.
        vm->selectModel(0);
        QVERIFY(!vm->showCustomInput());
        QCOMPARE(caller.customName, " ");
        QCOMPARE(selected(vm->modelRows()), (QList<bool>{true, false}));

        // Another provider: back to "provider only".
        vm->setSearchText("");
        vm->selectProvider(1);
        // The typed blank is still in the caller's field, so confirming being disabled here shows
        // that changing provider also leaves custom mode; otherwise that name would be enough.
        QVERIFY(!vm->canConfirm());
        QVERIFY(!vm->currentModel());
        // Rows that are not listed cannot be chosen.
        vm->selectProvider(7);
        vm->selectModel(-1);
        QCOMPARE(vm->currentProviderName(), "Deep Seek");
        QVERIFY(!vm->currentModel());
    }

    void confirm_data()
    {
        QTest::addColumn<bool>("custom");
        QTest::newRow("a catalogue model") << false;
        QTest::newRow("a name of the user's own") << true;
    }
    void confirm()
    {
        QFETCH(bool, custom);
        ChatCaller caller;
        auto vm = threeProviders(caller);
        // A leftover value makes the custom case meaningful: confirming a typed name must empty
        // this field, or the caller would go on using the old model under the new provider.
        caller.model = chatModel("old", "Old"); // from an earlier pick
        QSignalSpy dismissed(vm.get(), &CatalogueSelectorViewModel::dismissRequested);
        vm->selectProvider(2);
        vm->selectCustomModel();
        vm->setCustomModelName("my-model");
        // The name is typed in both cases before this step. Choosing row 1 ends custom mode but
        // keeps the text, which is why both rows of the table expect "my-model" in the callback.
        if (!custom)
            vm->selectModel(1);
        vm->confirmSelection();

        QCOMPARE(dismissed.size(), 1);
        QCOMPARE(caller.calls, 1);
        QVERIFY(caller.fieldsWrittenFirst);
        // The fields and the arguments are checked separately, since a caller may read either.
        QCOMPARE(caller.provider->id, "zhipuai");
        QCOMPARE(caller.gotProvider->id, "zhipuai");
        // The typed name goes along in both modes.
        QCOMPARE(caller.gotName, "my-model");
        QCOMPARE(caller.customName, "my-model");
        if (custom) {
            QVERIFY(!caller.model);
            QVERIFY(!caller.gotModel);
        } else {
            QCOMPARE(caller.model->id, "glm-4v");
            QCOMPARE(caller.gotModel->name, "GLM 4 Vision");
        }
    }

    void cancelWritesNothing()
    {
        ChatCaller caller;
        auto vm = threeProviders(caller);
        // Put into the bound field after the picker has been built, so that a choice written at
        // the click, and not at confirming, would show up as a changed id.
        caller.provider = chatProvider("before", "Before", {});
        QSignalSpy dismissed(vm.get(), &CatalogueSelectorViewModel::dismissRequested);
        vm->selectProvider(0);
        vm->selectModel(0);
        vm->selectCustomModel();
        vm->setCustomModelName("typed");
        vm->cancel();
        QCOMPARE(dismissed.size(), 1);
        QCOMPARE(caller.calls, 0);
        QCOMPARE(caller.provider->id, "before");
        QVERIFY(!caller.model);
        // The custom name is the exception to leaving the caller's fields alone: it is bound
        // directly to the text being typed, so cancelling does not bring the earlier value back.
        QCOMPARE(caller.customName, "typed");

        // "确定" without a provider only closes.
        ChatCaller idle;
        auto other = threeProviders(idle);
        other->confirmSelection();
        QCOMPARE(idle.calls, 0);
        QVERIFY(!idle.provider);
    }

    void rowsAreKeyedByPosition()
    {
        // Two names that differ only in case give one id; each row stays its own.
        startWith(std::nullopt, {AuthProviderInfo{"acme", "Acme", "https://acme.example/login",
                                                  "https://acme.example/keys", {"GPT 4", "gpt 4"},
                                                  "https://acme.example/v1/"}});
        ChatCaller caller;
        auto vm = chatSelector(caller, {QString("acme"), QStringList{"GPT 4", "gpt 4"}});
        vm->loadProviders();
        waitForIdle(*vm);
        QCOMPARE(vm->currentProvider()->models[0].id, vm->currentProvider()->models[1].id);
        vm->selectModel(1);
        // A highlight looked up by id would light both rows or the first one. The result {false,
        // true} needs the row's position, and the confirmed name "gpt 4" shows that the second
        // model was really the one taken.
        QCOMPARE(selected(vm->modelRows()), (QList<bool>{false, true}));
        vm->confirmSelection();
        QCOMPARE(caller.model->name, "gpt 4");
    }

    // The row models the sheet lists: choosing a model or a provider changes rows where they
    // stand (a list view keeps its place), a search removes the rows it hides.
    void rowModelsChangeRowsInPlace()
    {
        ChatCaller caller;
        auto vm = threeProviders(caller);
        QAbstractItemModel* providers = vm->providerRowModel();
        QAbstractItemModel* models = vm->modelRowModel();
        // The testers listen to the models for the rest of the test and report a broken signal
        // sequence, such as a row removed without notice, as a test failure.
        QAbstractItemModelTester providerCheck(providers, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester modelCheck(models, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(providers->rowCount(), 3);
        // The spies are attached after loading, so that filling the list is not counted.
        QSignalSpy providerResets(providers, &QAbstractItemModel::modelReset);
        QSignalSpy providerChanges(providers, &QAbstractItemModel::dataChanged);
        vm->selectProvider(2);
        QCOMPARE(models->rowCount(), 2);
        QCOMPARE(providerResets.count(), 0);
        // Nothing was chosen before, so a single row changes its look: row 2 becomes highlighted
        // and no other row loses its highlight.
        QCOMPARE(providerChanges.count(), 1);
        QCOMPARE(providerChanges.first().at(0).toModelIndex().row(), 2);

        // These spies start after the provider was chosen, because that step fills the model list
        // and would otherwise be counted among the changes.
        QSignalSpy resets(models, &QAbstractItemModel::modelReset);
        QSignalSpy removals(models, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changes(models, &QAbstractItemModel::dataChanged);
        vm->selectModel(1);
        vm->selectModel(0);
        QCOMPARE(resets.count() + removals.count(), 0);
        // Three row changes in two signals: the first choice lights row 1, the second clears row 1
        // and lights row 0. The second choice therefore has to report both neighbouring rows as
        // one range.
        QCOMPARE(changes.count(), 2);
        const QVariantMap first = models->data(models->index(0, 0), KeyedRowModel::RowRole).toMap();
        QCOMPARE(first.value("name").toString(), "GLM 4");
        QVERIFY(first.value("selected").toBool());

        vm->setModelSearchText("vision");
        // "vision" hides row 0, "GLM 4", so one row is removed and "GLM 4 Vision" moves up to row
        // 0 without being inserted again.
        QCOMPARE(removals.count(), 1);
        QCOMPARE(models->rowCount(), 1);
        QCOMPARE(models->data(models->index(0, 0), KeyedRowModel::RowRole).toMap().value("name").toString(), "GLM 4 Vision");
    }

    void modelFromName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("id");
        QTest::newRow("lower case, blanks to hyphens") << "GLM 4 Plus" << "glm-4-plus";
        // Each blank is replaced separately, so runs are not collapsed into one hyphen. Slashes,
        // underscores and dots are kept, as the next row shows.
        QTest::newRow("two blanks, two hyphens") << "a  b" << "a--b";
        QTest::newRow("nothing else changes") << "Qwen/Max_1.5" << "qwen/max_1.5";
    }
    void modelFromName()
    {
        QFETCH(QString, name);
        QFETCH(QString, id);
        const ChatModelInfo m = ModelSelectorViewModel::modelFromName(name);
        QCOMPARE(m.id, id);
        // Just the id is changed; the name stays as written, so the row still shows the user's
        // spelling. Capabilities are assumed to be text and tools without reasoning, and the
        // context length is left unset because a name does not tell it.
        QCOMPARE(m.name, name);
        QCOMPARE(m.supports, QStringList{"text"});
        QCOMPARE(m.tool_call, std::optional<bool>(true));
        QCOMPARE(m.reasoning, std::optional<bool>(false));
        QVERIFY(!m.contextLength);
    }

    void localAgentsComeFirst()
    {
        startWith(CachedProvidersData{{chatProvider("cached", "Cached", {chatModel("c", "C")})}, {}});
        // Added before the picker loads, since the agents are gathered into one provider at the
        // head of its list. The second client is given as a path with no arguments.
        m_state->addACPClient("codex", "--acp", {});
        m_state->addACPClient("/usr/bin/gemini", "", {});
        m_server->route("/models.json", ScriptedReply::text(catalogueDocument(
                                            {downloaded("fresh1", "Fresh One", {"a"}), downloaded("fresh2", "Fresh Two", {"b"})}),
                                                            200, "application/json"));
        LogCapture log;
        ChatCaller caller;
        auto vm = chatSelector(caller);
        vm->loadProviders();
        // loadProviders() shows the cached list before it returns and leaves the download running,
        // so this state can be checked without waiting.
        QVERIFY(vm->isLoadingData());
        QCOMPARE(names(vm->providerRows()), (QStringList{"ACP Clients", "Cached"}));
        const ChatModelProvider& local = vm->providers().first();
        QCOMPARE(local.id, "acp");
        QVERIFY(!local.isOpenAICompatible);
        QVERIFY(local.apiEndpoint.isEmpty());
        QCOMPARE(local.models.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const ACPClient& client = m_state->acpClients()[i];
            // The id is built from the client's own UUID, in upper case and without braces, so it
            // does not depend on the client's name or its place in the list.
            QCOMPARE(local.models[i].id, "acp-" + client.id.toString(QUuid::WithoutBraces).toUpper());
            QCOMPARE(local.models[i].name, "acp-" + client.clientName);
        }
        vm->selectProvider(0);
        QCOMPARE(vm->modelRows().first().toMap().value("badges").toList().size(), 2); // 文本, 工具

        // After the refresh the agents still lead, and the count covers the whole list.
        waitForIdle(*vm);
        QCOMPARE(names(vm->providerRows()), (QStringList{"ACP Clients", "Fresh One", "Fresh Two"}));
        // The number includes the agents' group: one local provider and two downloaded ones make
        // 3.
        QVERIFY(log.contains("[ModelSelectorView] Updated with fresh data: 3 providers"));
    }

    void withoutAgentsOnlyTheCatalogue()
    {
        startWith(std::nullopt);
        m_server->route("/models.json", ScriptedReply::text(catalogueDocument({downloaded("p", "P", {"m"})}), 200,
                                                            "application/json"));
        LogCapture log;
        ChatCaller caller;
        auto vm = chatSelector(caller);
        vm->loadProviders();
        // With no cache and no agents the list starts empty. In particular no empty "ACP Clients"
        // group appears, and the count logged below is 1.
        QVERIFY(vm->providerRows().isEmpty());
        waitForIdle(*vm);
        QCOMPARE(names(vm->providerRows()), QStringList{"P"});
        QVERIFY(log.contains("[ModelSelectorView] Updated with fresh data: 1 providers"));
    }

    void preselectedProvider_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<std::optional<QStringList>>("authModels");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QStringList>("models");
        const auto some = std::optional<QStringList>(QStringList{"Big Model", "small"});
        // The authorized names are passed here as well, so the row shows that they are ignored
        // when the catalogue entry has models of its own.
        QTest::newRow("in the catalogue with models: its own")
            << "listed" << some << "Listed" << "https://listed.example/v1/chat/completions" << QStringList{"Own"};
        QTest::newRow("in the catalogue without models: the authorized ones")
            << "bare" << some << "Bare" << "https://bare.example/v1/chat/completions"
            << QStringList{"Big Model", "small"};
        // The prefix ends in a slash here and not in the next row, and both must yield exactly one
        // slash before chat/completions: ".../v1/" gives ".../v1/chat/completions" and ".../api"
        // gives ".../api/chat/completions".
        QTest::newRow("from the authorization list, prefix with slash")
            << "slash" << some << "Slash Co" << "https://slash.example/v1/chat/completions"
            << QStringList{"Big Model", "small"};
        QTest::newRow("from the authorization list, prefix without slash")
            << "noslash" << some << "No Slash" << "https://noslash.example/api/chat/completions"
            << QStringList{"Big Model", "small"};
        // An id found nowhere still yields a usable row: the id serves as the name, the endpoint
        // stays empty and the authorized models are listed.
        QTest::newRow("in neither: named by its id") << "ghost" << some << "ghost" << "" << QStringList{"Big Model", "small"};
        // An absent list and an empty one both end with no models; neither makes the picker fall
        // back to another provider or fail.
        QTest::newRow("no authorized models") << "slash" << std::optional<QStringList>() << "Slash Co"
                                              << "https://slash.example/v1/chat/completions" << QStringList{};
        QTest::newRow("empty authorized models") << "bare" << std::optional<QStringList>(QStringList{}) << "Bare"
                                                 << "https://bare.example/v1/chat/completions" << QStringList{};
    }
    void preselectedProvider()
    {
        QFETCH(QString, id);
        QFETCH(std::optional<QStringList>, authModels);
        QFETCH(QString, name);
        QFETCH(QString, endpoint);
        QFETCH(QStringList, models);
        // The cached catalogue and the authorization list have no id in common, so each row of the
        // table can take its provider from one source or, for "ghost", from neither.
        startWith(CachedProvidersData{{chatProvider("listed", "Listed", {chatModel("own", "Own")}),
                                       chatProvider("bare", "Bare", {})},
                                      {}},
                  {AuthProviderInfo{"slash", "Slash Co", "", "", {}, "https://slash.example/v1/"},
                   AuthProviderInfo{"noslash", "No Slash", "", "", {}, "https://noslash.example/api"}});
        m_state->addACPClient("agent", "", {}); // never listed on this road
        ChatCaller caller;
        auto vm = chatSelector(caller, {id, authModels});
        vm->loadProviders();
        // Listed alone and already chosen, with no model chosen.
        for (int pass = 0; pass < 2; ++pass) {
            QCOMPARE(vm->providers().size(), 1);
            QVERIFY(vm->currentProvider());
            QCOMPARE(vm->currentProvider()->id, id);
            QCOMPARE(vm->currentProviderName(), name);
            QCOMPARE(vm->currentProvider()->apiEndpoint, endpoint);
            QCOMPARE(names(vm->modelRows()), models);
            QCOMPARE(selected(vm->providerRows()), QList<bool>{true});
            QVERIFY(!vm->currentModel());
            // The refresh fails (nothing served): the composition stays.
            waitForIdle(*vm);
        }
    }

    void preselectedRefreshRebuildsTheProvider()
    {
        startWith(CachedProvidersData{{chatProvider("p", "Old Name", {chatModel("m1", "M1"), chatModel("m2", "M2")})}, {}});
        // A slow answer, so that a model is chosen before it arrives.
        m_server->route("/models.json",
                        ScriptedReply::text(catalogueDocument({downloaded("p", "New Name", {"m0", "m2"})}), 200,
                                            "application/json")
                            .withHeadDelay(300));
        ChatCaller caller;
        // With a provider fixed from outside, a refresh rebuilds it from the new catalogue. In the
        // ordinary picker the chosen provider is kept as it was; refreshKeepsTheChosenCopy below
        // covers that.
        auto vm = chatSelector(caller, {QString("p"), std::nullopt});
        vm->loadProviders();
        vm->selectModel(1); // M2
        waitForIdle(*vm);
        QCOMPARE(vm->currentProviderName(), "New Name");
        // The chosen model stays chosen and its row follows it to its new place.
        QCOMPARE(vm->currentModel()->id, "m2");
        QCOMPARE(names(vm->modelRows()), (QStringList{"M0", "M2"}));
        QCOMPARE(selected(vm->modelRows()), (QList<bool>{false, true}));
    }

    void refreshKeepsTheChosenCopy()
    {
        startWith(CachedProvidersData{{chatProvider("p", "P", {chatModel("a", "A"), chatModel("b", "B")}),
                                       chatProvider("q", "Q", {chatModel("c", "C")})},
                                      {}});
        m_server->route("/models.json",
                        ScriptedReply::text(catalogueDocument({downloaded("q", "Q", {"z"}), downloaded("p", "P", {"x"})}),
                                            200, "application/json")
                            .withHeadDelay(300));
        ChatCaller caller;
        auto vm = chatSelector(caller);
        vm->loadProviders();
        vm->selectProvider(0);
        vm->selectModel(1);
        // Both searches are set while the download is running, so the checks below can show that
        // the refresh resets neither of them.
        vm->setSearchText("P");
        vm->setModelSearchText("B");
        waitForIdle(*vm);
        // The list is fresh; the chosen provider is still the copy taken at the click.
        QCOMPARE(vm->providers().size(), 2);
        // The full list, not the searched one, and p comes first although q was passed first,
        // because the document's keys are sorted. Its one model x proves that the entry is the
        // downloaded one.
        QCOMPARE(vm->providers()[0].models.first().id, "x");
        // The fresh p has a single model, so a count of 2 can only come from the old copy with a
        // and b.
        QCOMPARE(vm->modelCountText(), "2 个模型");
        QCOMPARE(vm->currentModel()->id, "b");
        QCOMPARE(vm->searchText(), "P");
        QCOMPARE(vm->modelSearchText(), "B");
        // Its row is still drawn as chosen, found by id in the fresh list.
        QCOMPARE(names(vm->providerRows()), QStringList{"P"});
        QCOMPARE(selected(vm->providerRows()), QList<bool>{true});
    }

    void aRunningDownloadAnswersAtOnce()
    {
        startWith(CachedProvidersData{{chatProvider("p", "P", {chatModel("a", "A")})}, {}});
        m_server->route("/models.json",
                        ScriptedReply::text(catalogueDocument({downloaded("n", "N", {"x"})}), 200, "application/json")
                            .withHeadDelay(300));
        bool firstDone = false;
        // Occupies the catalogue's download before the picker exists. The catalogue refuses a
        // second one while this is running and answers that caller with a failure.
        m_catalogue->fetchProviders([&](bool) { firstDone = true; });
        LogCapture log;
        ChatCaller caller;
        auto vm = chatSelector(caller);
        vm->loadProviders();
        // The failure came inside loadProviders: no spinner left on, the cache shown.
        QVERIFY(!vm->isLoadingData());
        QVERIFY(log.contains("[ModelSelectorView] Failed to fetch fresh data, using cached data"));
        QCOMPARE(names(vm->providerRows()), QStringList{"P"});
        // The running download is not taken up by this picker.
        QVERIFY(test::waitUntil([&] { return firstDone; }));
        QCOMPARE(names(vm->providerRows()), QStringList{"P"});
        // One request in all: the picker's attempt was turned down before it reached the server.
        QCOMPARE(m_server->requestCount(), 1);
    }

    void aFailedRefreshKeepsTheCache_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        // The three rows fail at different depths: a well-formed JSON body under an error status,
        // a body that is not JSON, and a connection that ends without any reply.
        QTest::newRow("an error page") << ScriptedReply::json(QJsonObject{{"error", "boom"}}, 500);
        QTest::newRow("not JSON") << ScriptedReply::text("<html>down</html>", 502, "text/html");
        ScriptedReply dropped;
        dropped.dropWithoutAnswer = true;
        QTest::newRow("no answer") << dropped;
    }
    void aFailedRefreshKeepsTheCache()
    {
        QFETCH(ScriptedReply, reply);
        startWith(CachedProvidersData{{chatProvider("p", "P", {chatModel("a", "A")})},
                                      {EmbeddingModelProvider{"e", "E", true, "https://e.example/v1/embeddings",
                                                              {EmbeddingModelInfo{"emb", "Emb"}}}}});
        m_server->route("/models.json", reply);
        LogCapture log;
        ChatCaller caller;
        auto vm = chatSelector(caller);
        vm->loadProviders();
        waitForIdle(*vm);
        QVERIFY(log.contains("[ModelSelectorView] Failed to fetch fresh data, using cached data"));
        QCOMPARE(names(vm->providerRows()), QStringList{"P"});

        std::optional<EmbeddingModelProvider> provider;
        std::optional<EmbeddingModelInfo> model;
        QString name;
        // Uses the same catalogue after the first picker has finished, so it starts a refresh of
        // its own and meets the same reply. The callback is left empty because nothing is
        // confirmed here.
        EmbeddingModelSelectorViewModel embedding(*m_catalogue, {&provider, &model, &name}, {});
        embedding.loadProviders();
        waitForIdle(embedding);
        QVERIFY(log.contains("[EmbeddingModelSelectorView] Failed to fetch fresh data, using cached data"));
        QCOMPARE(names(embedding.providerRows()), QStringList{"E"});
    }

    void embeddingPicker()
    {
        startWith(CachedProvidersData{{}, {EmbeddingModelProvider{"old", "Old", true, "https://old.example/v1/embeddings",
                                                                  {EmbeddingModelInfo{"e1", "E1"}}}}});
        // The base address ends in a slash, and the endpoint expected further down is
        // .../v1/embeddings with a single slash.
        QJsonObject fresh = downloaded("fresh", "Fresh", {"chat-1"}, "https://fresh.example/v1/");
        // toObject() returns a copy, so the extended models have to be put back into the provider
        // afterwards, or the two added entries would be lost.
        QJsonObject models = fresh.value("models").toObject();
        models.insert("embed-small", QJsonObject{{"id", "embed-small"}, {"name", "Embed Small"}});
        models.insert("text-embedding-big", QJsonObject{{"id", "text-embedding-big"}, {"name", "Big"}});
        fresh.insert("models", models);
        m_server->route("/models.json", ScriptedReply::text(catalogueDocument({fresh}), 200, "application/json"));

        LogCapture log;
        std::optional<EmbeddingModelProvider> provider;
        std::optional<EmbeddingModelInfo> model;
        QString name;
        int calls = 0;
        EmbeddingModelSelectorViewModel vm(*m_catalogue, {&provider, &model, &name},
                                           [&](const auto&, const auto&, const QString&) {
                                               ++calls;
                                               QVERIFY(provider.has_value()); // written before the call
                                           });
        vm.loadProviders();
        QVERIFY(log.contains("[EmbeddingModelSelectorView] Displaying cached providers"));
        // The cached provider is shown at first and replaced entirely by the refresh; "Old" is not
        // merged into the fresh list.
        QCOMPARE(names(vm.providerRows()), QStringList{"Old"});
        QCOMPARE(vm.providerRows().first().toMap().value("compatible").toBool(), true);
        waitForIdle(vm);
        QVERIFY(log.contains("[EmbeddingModelSelectorView] Updated with fresh data: 1 providers"));
        QCOMPARE(names(vm.providerRows()), QStringList{"Fresh"});

        vm.selectProvider(0);
        QCOMPARE(vm.endpointText(), "API: https://fresh.example/v1/embeddings");
        // The downloaded provider has three models, but chat-1 is left out, so two remain for this
        // picker.
        QCOMPARE(vm.modelRows().size(), 2);
        for (const QVariant& row : vm.modelRows())
            QVERIFY(row.toMap().value("badges").toList().isEmpty());
        vm.setModelSearchText("big");
        QCOMPARE(names(vm.modelRows()), QStringList{"Big"});
        // Row 0 of the searched list. Without the search row 0 would be another model, so the id
        // checked at the end proves that the row number is taken from what is listed.
        vm.selectModel(0);
        vm.confirmSelection();
        QCOMPARE(calls, 1);
        QCOMPARE(provider->apiEndpoint, "https://fresh.example/v1/embeddings");
        QCOMPARE(model->id, "text-embedding-big");
    }

    void aClosedPickerIgnoresTheLateAnswer()
    {
        startWith(std::nullopt);
        m_server->route("/models.json",
                        ScriptedReply::text(catalogueDocument({downloaded("p", "P", {"m"})}), 200, "application/json")
                            .withHeadDelay(200));
        ChatCaller caller;
        auto vm = chatSelector(caller);
        vm->loadProviders();
        // Destroys the picker while its request is still unanswered. The delay keeps the reply
        // from arriving first, and the answer must then not reach into the destroyed object.
        vm.reset();
        // The catalogue still takes the download in and caches it.
        QVERIFY(test::waitUntil([&] { return !m_catalogue->isLoading(); }));
        QCOMPARE(m_catalogue->chatProviders().size(), 1);
        // The store began without this key, so a value here can only have been written by the
        // download that finished after the picker was gone.
        QVERIFY(m_store->data(ModelProviderService::cacheKey).has_value());
    }
};

// The test class is declared in a source file and not in a header, so its generated meta-object
// code is included at the end, where the class is complete.
TEGU_TEST_MAIN(TestCatalogueSelectors)
#include "test_catalogue_selectors.moc"
