/*
 * Checks what SettingsViewModel reports and does when driven directly from C++ on top of an
 * AppState. The test functions share one store and one state, both replaced before each run, and
 * each function builds its own view model on that state. Changes go in through the state, the view
 * model or its embedding form, and their effect is read back from the others. Where a connection
 * test has to run, a loopback server in the test plays the model's endpoint, so the outcome
 * depends on the handler set there.
 */
#include "common/loopback_server.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/settings/settings_view_model.h"

#include <QPointer>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;

class TestSettingsViewModel : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Never reset, so successive runs open s1.sqlite3, s2.sqlite3 and so on, and nothing saved by
    // one run shows up in the next.
    int m_count = 0;
    // Declared after the directory and before the state: members are destroyed in reverse, so the
    // state goes first, then the store it was built on, then the directory holding the file.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;

    // Adds a model whose address no test connects to. Tests that run a connection call the state's
    // addModel themselves with the loopback server's address.
    void addModel(const QString& name, const QString& model, bool isDefault = false)
    {
        m_state->addModel(name, "https://x.example/v1/chat/completions", AIModel::ModelType::openai, model, "t",
                          {"text"}, {"text"}, "", true, false, std::nullopt, "", isDefault);
    }

private slots:
    // Qt Test calls this before every test function and again for every data row, so rows don't
    // see each other's models either.
    void init()
    {
        // The old state must go before the next line replaces the store, because it was built on a
        // reference to that store.
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
    }

    void sidebarOrder()
    {
        SettingsViewModel vm(*m_state);
        QCOMPARE(vm.sectionLabels(),
                 (QStringList{"模型管理", "聊天设置", "内置工具", "MCP 服务", "ACP 设置", "技能 Skills", "智能体",
                              "记忆设置", "网站连接", "音频设置", "模型网关", "通用设置", "关于"}));
        QCOMPARE(vm.selectedSection(), 0);
        QCOMPARE(vm.sectionTitle(), "通用模型设置");
        // Indexes count from 0, so 6 is the seventh label, 智能体. The page title is a text of its
        // own: here 智能体管理.
        vm.setSelectedSection(6);
        QCOMPARE(vm.sectionTitle(), "智能体管理");
    }

    void requestedSection_data()
    {
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("selectedKey");
        QTest::newRow("about") << "about" << "about";
        QTest::newRow("any case") << "ABOUT" << "about";
        // "chat" is the key of a real section, yet the request leaves the selection at index 0,
        // whose key is "models".
        QTest::newRow("other text selects nothing") << "chat" << "models";
    }
    void requestedSection()
    {
        QFETCH(QString, requested);
        QFETCH(QString, selectedKey);
        // Requested before the window exists (the menu's about command), and while it is shown.
        for (bool before : {true, false}) {
            // Lives for one pass only, so the second pass starts from the default selection again
            // and can't succeed on what the first one chose.
            std::unique_ptr<SettingsViewModel> vm;
            if (!before)
                vm = std::make_unique<SettingsViewModel>(*m_state);
            m_state->setRequestedSettingsSection(requested);
            if (before)
                vm = std::make_unique<SettingsViewModel>(*m_state);
            QCOMPARE(vm->sectionKeys().value(vm->selectedSection()), selectedKey);
            // The request is used up in both orders, even when it selects nothing. The wait allows
            // the clearing to come later than the selection, which is checked at once.
            QVERIFY(test::waitUntil([&] { return !m_state->requestedSettingsSection().has_value(); }));
        }
    }

    void cardsLeaveOutAgentMirrors()
    {
        addModel("Default", "gpt", true);
        // This one is recognised by its name and the next by its model, so of three stored models
        // only "Default" gets a card.
        addModel("acp-agent", "x");
        addModel("Other", "acp-123");
        SettingsViewModel vm(*m_state);
        const QVariantList models = vm.models()->rows();
        QCOMPARE(models.size(), 1);
        QCOMPARE(models[0].toMap()["name"].toString(), "Default");
        QVERIFY(models[0].toMap()["isDefault"].toBool());
        QVERIFY(vm.hasModels()); // the list itself is not empty: no empty state
    }

    // A card's test keeps its result while the model is listed; deleting the model cancels it.
    void testsFollowTheirModels()
    {
        test::LoopbackServer server;
        QVERIFY(server.listen());
        server.handler = [](const test::RecordedRequest&, test::LoopbackExchange*) {}; // never answers
        m_state->addModel("A", server.url(), AIModel::ModelType::openai, "a", "t", {"text"}, {"text"}, "", true,
                          false, std::nullopt, "", false);
        addModel("B", "b");
        SettingsViewModel vm(*m_state);
        const QString idA = vm.models()->row(0)["id"].toString();
        const QString idB = vm.models()->row(1)["id"].toString();
        // A QPointer turns null when its object is destroyed, which is how the checks below tell a
        // kept test from a deleted one.
        QPointer<ConnectionTest> testA = vm.testFor(idA);
        QCOMPARE(vm.testFor(idA), testA.data());
        vm.testModel(idA);
        QCOMPARE(testA->status(), ConnectionTest::Status::Testing);
        // Without this wait the final check for no open connections could pass simply because none
        // had been made yet.
        QVERIFY(server.waitForRequests(1));

        vm.setDefaultModel(idB); // an edit of the list keeps the card's test
        QVERIFY(testA);
        vm.deleteModel(idA);
        QVERIFY(!testA);
        // The test object is gone as soon as deleteModel returns, but the server notices the
        // closed connection only once events are processed.
        QVERIFY(test::waitUntil([&] { return server.openConnections() == 0; }));
    }

    // A result speaks of one address, key and model: editing one of them drops it, editing
    // anything else keeps it. The embedding model's card follows the same rule.
    void resultGoesWhenWhatWasTestedChanges_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("kept");
        QTest::newRow("name") << "name" << true;
        QTest::newRow("address") << "address" << false;
        QTest::newRow("key") << "token" << false;
        QTest::newRow("model") << "model" << false;
    }
    void resultGoesWhenWhatWasTestedChanges()
    {
        QFETCH(QString, field);
        QFETCH(bool, kept);
        test::LoopbackServer server;
        QVERIFY(server.listen());
        server.handler = [](const test::RecordedRequest&, test::LoopbackExchange* ex) {
            ex->respond(200, "application/json", "{}");
        };
        m_state->addModel("A", server.url(), AIModel::ModelType::openai, "a", "t", {"text"}, {"text"}, "", true,
                          false, std::nullopt, "", false);
        m_state->setEmbeddingModel("E", server.url(), EmbeddingModel::ModelType::openai, "e", "t");
        SettingsViewModel vm(*m_state);
        const QString id = vm.models()->row(0)["id"].toString();
        ConnectionTest* chat = vm.testFor(id);
        vm.testModel(id);
        vm.testEmbeddingModel();
        ConnectionTest* embedding = vm.embeddingTest();
        // Both results must be in before the edit; otherwise a row expecting a dropped result
        // would pass without one ever having existed.
        QVERIFY(test::waitUntil([&] {
            return chat->status() == ConnectionTest::Status::Success
                && embedding->status() == ConnectionTest::Status::Success;
        }));

        // Edits are made on copies with one field changed, so the outcome can be put down to that
        // field alone. In the "key" row, for example, the token goes from "t" to "changed" and the
        // address and model stay the same.
        AIModel edited = m_state->models().first();
        EmbeddingModel e = *m_state->embeddingModel();
        const QString changed = QStringLiteral("changed");
        if (field == "name") {
            edited.name = changed;
            e.name = changed;
        } else if (field == "address") {
            edited.address = server.url("/other");
            e.address = server.url("/other");
        } else if (field == "token") {
            edited.token = changed;
            e.token = changed;
        } else {
            edited.model = changed;
            e.model = changed;
        }
        m_state->updateModel(edited);
        m_state->setEmbeddingModel(e.name, e.address, e.type, e.model, e.token);
        // Comes before the reads through the plain pointer: it shows the card still has the same
        // test object, with only its result dropped.
        QCOMPARE(vm.testFor(id), chat);
        QCOMPARE(chat->status() == ConnectionTest::Status::Success, kept);
        QCOMPARE(chat->resultText().isEmpty(), !kept);
        QCOMPARE(vm.embeddingTest()->status() == ConnectionTest::Status::Success, kept);
    }

    void embeddingModelSaveAndDelete()
    {
        SettingsViewModel vm(*m_state);
        EmbeddingModelForm* form = vm.embeddingForm();
        QVERIFY(!form->isEditing());
        QVERIFY(vm.embeddingModel().isEmpty());
        form->setProperty("name", "Small");
        // The trailing slash is deliberate input: completion has to give /v1/embeddings without
        // doubling it.
        form->setProperty("address", "https://e.example/v1/");
        QVERIFY(form->showsEndpointCompletion());
        form->completeEndpointURL();
        QCOMPARE(form->property("address").toString(), "https://e.example/v1/embeddings");
        // Name and address are filled in but the model is still empty, which is enough to block
        // saving.
        QVERIFY(!form->canSave());
        form->setProperty("model", "text-embedding-3-small");
        QVERIFY(form->canSave()); // an empty token is fine
        form->saveEmbeddingModel();
        const QUuid id = m_state->embeddingModel()->id;
        QCOMPARE(vm.embeddingModel()["name"].toString(), "Small");
        // Saving also empties the form, so the edit below has to load the stored values again.
        QCOMPARE(form->property("name").toString(), "");

        // Editing keeps the one model's id.
        form->editEmbeddingModel();
        QVERIFY(form->isEditing());
        form->setProperty("name", "Renamed");
        form->saveEmbeddingModel();
        QCOMPARE(m_state->embeddingModel()->id, id);
        QCOMPARE(m_state->embeddingModel()->name, "Renamed");

        // The test object exists although no test was run, and deleting the model destroys it
        // before the call returns.
        QPointer<ConnectionTest> test = vm.embeddingTest();
        QVERIFY(test);
        form->deleteEmbeddingModel();
        QVERIFY(!m_state->embeddingModel());
        QVERIFY(!test);
    }
};

TEGU_TEST_MAIN(TestSettingsViewModel)
#include "test_settings_view_model.moc"
