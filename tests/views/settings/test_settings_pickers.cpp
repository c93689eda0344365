// The settings window's side of the catalogue pickers and of the one-click authorization
// list: a confirmed pick fills the model forms and opens their dialogs, a chosen
// authorization model arrives as a notification, and showing the window picks a custom
// speech service when the custom provider has none.

#include "catalogues/catalogue_addresses.h"
#include "common/loopback_server.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/notification_hub.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/settings/settings_view_model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using tegu::test::ScriptedReply;

namespace {

// One provider serving a chat model (128K of context, tools, reasoning) and an embedding model.
QByteArray catalogueDocument(const QString& api)
{
    // 131072 is 128 × 1024, which the form has to write as 128k. The image input and the reasoning
    // flag are there so that the matching switches of the form can be seen to turn on.
    const QJsonObject chat{{"id", "glm-4-plus"},
                           {"name", "GLM 4 Plus"},
                           {"tool_call", true},
                           {"reasoning", true},
                           {"limit", QJsonObject{{"context", 131072}}},
                           {"modalities", QJsonObject{{"input", QJsonArray{"text", "image"}}, {"output", QJsonArray{"text"}}}}};
    // It has no limits, modalities or flags, just an id and a name. The tests take row 0 in both
    // pickers, so each picker has to list the model of its own kind first, although both sit under
    // the same provider.
    const QJsonObject embedding{{"id", "embedding-3"}, {"name", "Embedding 3"}};
    // The api entry is a base address. The pickers add the path for their kind of model: /v1
    // becomes /v1/chat/completions in the chat form and /v1/embeddings in the embedding form.
    const QJsonObject provider{{"id", "zhipu"},
                               {"name", "Zhipu"},
                               {"npm", "@ai-sdk/openai-compatible"},
                               {"api", api},
                               {"models", QJsonObject{{"glm-4-plus", chat}, {"embedding-3", embedding}}}};
    return QJsonDocument(QJsonObject{{"zhipu", provider}}).toJson(QJsonDocument::Compact);
}

// Wrapped the way a notification carries it. The flag decides the form's type in the rows below: a
// compatible provider gives 0, another one gives 2.
QVariant providerValue(bool compatible)
{
    return QVariant::fromValue(ChatModelProvider{"p", "P", compatible, "https://p.example/v1/chat/completions", {}});
}

// The context length is the one part that varies. The rest is fixed, so a row that carries a model
// expects tool calls and image input to be on whatever its length.
QVariant modelValue(std::optional<qint64> context)
{
    return QVariant::fromValue(ChatModelInfo{"p-model", "P Model", {"text", "image"}, true, std::nullopt, context});
}

} // namespace

// Each test row gets a store and a state of its own, while the server and its catalogue are shared
// by them all. The state is declared after the store it was built on and so is destroyed before
// it.
class TestSettingsPickers : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Numbers the store files: s1.sqlite3, s2.sqlite3 and so on, one for each call of init(),
    // which Qt Test makes before every data row.
    int m_count = 0;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    test::LoopbackServer m_server;

private slots:
    void initTestCase()
    {
        // Listening comes first because the addresses made by url() are those of the running
        // server. They are used both as the catalogue's address and inside the document it serves.
        QVERIFY(m_server.listen());
        catalogues::setModelCatalogueURL(m_server.url("/models.json"));
        m_server.route("/models.json", ScriptedReply::text(catalogueDocument(m_server.url("/v1")), 200, "application/json"));
    }
    void init()
    {
        // The state holds on to the store, and assigning m_store destroys the old one, so the
        // state has to go first.
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
    }

    void chatPickerFillsTheModelForm_data()
    {
        QTest::addColumn<bool>("custom");
        QTest::newRow("a catalogue model") << false;
        QTest::newRow("a name of the user's own") << true;
    }
    // Follows one pick through its whole way: the window opens a picker, the picker loads the
    // catalogue and confirms, the window fills its form and asks for the dialog, and saving the
    // form puts a model into the state.
    void chatPickerFillsTheModelForm()
    {
        QFETCH(bool, custom);
        SettingsViewModel vm(*m_state);
        QSignalSpy present(vm.modelForm(), &ModelForm::presentRequested);
        // A picker chooses a model but knows no key. The token typed earlier must still be there
        // after the form has been filled.
        vm.modelForm()->setProperty("token", "sk-kept");
        vm.setShowingModelSelector(true);
        // A QPointer turns null when its object is destroyed. The test needs that to see the
        // picker go, which a plain pointer could not tell.
        QPointer<ModelSelectorViewModel> picker = vm.modelSelector();
        QVERIFY(picker);
        picker->loadProviders();
        // Both conditions are needed: a picker that is not loading may also be one that has no
        // rows yet, and selecting provider 0 needs a row.
        QVERIFY(test::waitUntil([&] { return !picker->isLoadingData() && !picker->providerRows().isEmpty(); }));
        picker->selectProvider(0);
        if (custom) {
            picker->selectCustomModel();
            picker->setCustomModelName("glm-x");
        } else {
            picker->selectModel(0);
        }
        picker->confirmSelection();

        // The picker closed and is gone; the form holds the pick and its dialog was asked for.
        QVERIFY(!vm.showingModelSelector());
        // The picker is still there when confirmSelection() returns and is destroyed in a later
        // turn of the event loop, so this waits instead of checking once.
        QTRY_VERIFY(picker.isNull());
        QCOMPARE(present.size(), 1);
        ModelForm* form = vm.modelForm();
        QCOMPARE(form->property("address").toString(), m_server.url("/v1/chat/completions"));
        QCOMPARE(form->property("type").toInt(), 0); // OpenAI
        QCOMPARE(form->property("token").toString(), "sk-kept");
        QCOMPARE(vm.selectedChatProvider()->id, "zhipu");
        if (custom) {
            QVERIFY(!vm.selectedChatModel());
            // With no catalogue model behind it, the typed name serves both as the display name
            // and as the model id, and the context length stays empty because nothing tells it.
            QCOMPARE(form->property("name").toString(), "glm-x");
            QCOMPARE(form->property("model").toString(), "glm-x");
            QCOMPARE(form->property("contextLength").toString(), "");
            // A custom name from the picker turns tool calls on. A name that arrives by
            // notification leaves the flag as it was, as a row of authorizationChoice shows.
            QVERIFY(form->property("supportsToolCall").toBool());
        } else {
            QCOMPARE(form->property("name").toString(), "GLM 4 Plus");
            QCOMPARE(form->property("model").toString(), "glm-4-plus");
            // 131072 / 1024 = 128 with nothing left over, so the length is written with a k.
            QCOMPARE(form->property("contextLength").toString(), "128k");
            QVERIFY(form->property("supportsImage").toBool());
            QVERIFY(form->property("supportsReasoning").toBool());
        }
        // Saved by the dialog, it is a model of the state.
        form->saveModel();
        // init() gave this row an empty state, so the one model in it is the one just saved.
        QCOMPARE(m_state->models().size(), 1);
        QCOMPARE(m_state->models().first().address, m_server.url("/v1/chat/completions"));
    }

    // The embedding picker has its own selector, form and spy but takes the same steps as the chat
    // one. The plain pointer is enough here, as the picker is not touched after it confirms.
    void embeddingPickerFillsTheEmbeddingForm()
    {
        SettingsViewModel vm(*m_state);
        QSignalSpy present(vm.embeddingForm(), &EmbeddingModelForm::presentRequested);
        vm.setShowingEmbeddingModelSelector(true);
        EmbeddingModelSelectorViewModel* picker = vm.embeddingModelSelector();
        QVERIFY(picker);
        picker->loadProviders();
        QVERIFY(test::waitUntil([&] { return !picker->isLoadingData() && !picker->providerRows().isEmpty(); }));
        picker->selectProvider(0);
        picker->selectModel(0);
        picker->confirmSelection();
        QVERIFY(!vm.showingEmbeddingModelSelector());
        QCOMPARE(present.size(), 1);
        EmbeddingModelForm* form = vm.embeddingForm();
        QCOMPARE(form->property("address").toString(), m_server.url("/v1/embeddings"));
        QCOMPARE(form->property("name").toString(), "Embedding 3");
        QCOMPARE(form->property("model").toString(), "embedding-3");
        QCOMPARE(vm.selectedEmbeddingModel()->id, "embedding-3");
    }

    // A cancelled picker must leave no trace in the form or in the chosen provider, even though a
    // provider and a name had been selected in it.
    void closingWithoutConfirmingFillsNothing()
    {
        SettingsViewModel vm(*m_state);
        QSignalSpy present(vm.modelForm(), &ModelForm::presentRequested);
        // Opening the selector creates its view model, so modelSelector() is read after this and
        // not before.
        vm.setShowingModelSelector(true);
        ModelSelectorViewModel* first = vm.modelSelector();
        first->loadProviders();
        QVERIFY(test::waitUntil([&] { return !first->isLoadingData(); }));
        first->selectProvider(0);
        first->selectCustomModel();
        first->setCustomModelName("typed");
        first->cancel();
        QVERIFY(!vm.showingModelSelector());
        QCOMPARE(present.size(), 0);
        QVERIFY(!vm.selectedChatProvider());
        QCOMPARE(vm.modelForm()->property("name").toString(), "");
        // The typed name stays in the window's field; the next picker starts afresh around it.
        QCOMPARE(vm.customChatModelName(), "typed");
        // No events are processed between the cancel above and the end of the test, so the first
        // picker still exists. The pointer comparison and the second cancel rely on that; a wait
        // put in between could let it be destroyed.
        vm.setShowingModelSelector(true);
        QVERIFY(vm.modelSelector() != nullptr);
        QVERIFY(vm.modelSelector() != first);
        // The second picker takes over the typed name but not the provider selected in the first.
        QVERIFY(!vm.modelSelector()->hasCurrentProvider());
        QCOMPARE(vm.modelSelector()->customModelName(), "typed");
        // The closed one, not yet gone, cannot close its successor.
        first->cancel();
        QVERIFY(vm.showingModelSelector());
    }

    // Each row gives the user info of one notification, whether the dialog should open, and the
    // form as it should look afterwards. An expected value equal to the starting one means that
    // the field was left alone.
    void authorizationChoice_data()
    {
        QTest::addColumn<QVariantMap>("info");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("toolCall");
        QTest::addColumn<bool>("image");
        // The form starts as "Old" / "old" / "64" / "sk-old", tool calls off, text only.
        QTest::newRow("no user info") << QVariantMap{} << false << "Old" << "old" << "64" << "sk-old" << 0 << false << false;
        // 131072 / 1024 = 128, hence 128k. The empty custom name next to a model changes nothing.
        QTest::newRow("a model of 128K") << QVariantMap{{"selectedProvider", providerValue(true)},
                                                        {"selectedModel", modelValue(131072)},
                                                        {"customModelName", ""},
                                                        {"apiKey", "sk-new"}}
                                         << true << "P Model" << "p-model" << "128k" << "sk-new" << 0 << true << true;
        // 4000 is not a multiple of 1024, so it is written out in full; shortening it to 3k or 4k
        // would alter the length. The row has no provider and no key, so type and token stay as
        // they were.
        QTest::newRow("a length of 4000 stays plain") << QVariantMap{{"selectedModel", modelValue(4000)}} << true
                                                      << "P Model" << "p-model" << "4000" << "sk-old" << 0 << true << true;
        // A model without a known length clears the old 64, which belonged to another model.
        QTest::newRow("no length empties the field") << QVariantMap{{"selectedModel", modelValue(std::nullopt)}} << true
                                                     << "P Model" << "p-model" << "" << "sk-old" << 0 << true << true;
        // 1024 is exactly 1 × 1024 and gives 1k. The name "mine" is ignored because a model is
        // there too.
        QTest::newRow("a model wins over a name")
            << QVariantMap{{"selectedModel", modelValue(1024)}, {"customModelName", "mine"}} << true << "P Model"
            << "p-model" << "1k" << "sk-old" << 0 << true << true;
        // The invalid variant counts as no model, so the name fills both name and model and the
        // length is cleared. The empty key keeps sk-old, and a provider that is not compatible
        // sets type 2.
        QTest::newRow("a name alone keeps the tool flag")
            << QVariantMap{{"selectedProvider", providerValue(false)}, {"selectedModel", QVariant()},
                           {"customModelName", "mine"}, {"apiKey", ""}}
            << true << "mine" << "mine" << "" << "sk-old" << 2 << false << false;
        // The values have to be of the expected type and are not converted: a plain conversion
        // would turn the number 7 into the key "7". The dialog still opens, because the user info
        // as a whole is not empty.
        QTest::newRow("entries of another kind are skipped")
            << QVariantMap{{"selectedProvider", "not a provider"}, {"selectedModel", 42}, {"apiKey", 7}} << true
            << "Old" << "old" << "64" << "sk-old" << 0 << false << false;
    }
    void authorizationChoice()
    {
        QFETCH(QVariantMap, info);
        QFETCH(bool, opens);
        QFETCH(QString, name);
        QFETCH(QString, model);
        QFETCH(QString, context);
        QFETCH(QString, token);
        QFETCH(int, type);
        QFETCH(bool, toolCall);
        QFETCH(bool, image);
        SettingsViewModel vm(*m_state);
        ModelForm* form = vm.modelForm();
        // Old values are put into the fields first, so that a field left alone can be told from
        // one that was cleared or filled.
        form->setProperty("name", "Old");
        form->setProperty("model", "old");
        form->setProperty("contextLength", "64");
        form->setProperty("token", "sk-old");
        QSignalSpy present(form, &ModelForm::presentRequested);
        // Twice shown: the second subscription replaces the first, so one delivery opens one dialog.
        vm.handleAppear();
        vm.handleAppear();
        NotificationHub::instance().post("AuthProviderDidSelectModel", info);
        // The same info under another name must be ignored; if it were handled as well, the spy
        // would count two requests.
        NotificationHub::instance().post("SomethingElse", info);
        // A fixed wait, because the row without user info expects nothing to happen and there is
        // no condition to poll for that. It also gives a delivery through the event loop time to
        // arrive.
        QTest::qWait(50);
        QCOMPARE(present.size(), opens ? 1 : 0);
        QCOMPARE(form->property("name").toString(), name);
        QCOMPARE(form->property("model").toString(), model);
        QCOMPARE(form->property("contextLength").toString(), context);
        QCOMPARE(form->property("token").toString(), token);
        QCOMPARE(form->property("type").toInt(), type);
        QCOMPARE(form->property("supportsToolCall").toBool(), toolCall);
        QCOMPARE(form->property("supportsImage").toBool(), image);
    }

    void notificationsEndWithTheWindow()
    {
        auto vm = std::make_unique<SettingsViewModel>(*m_state);
        vm->handleAppear();
        // Destroys the view model while its subscription from handleAppear() is active, so ending
        // the subscription is left to the destructor.
        vm.reset();
        // Nobody listens any more; posting must not reach a destroyed window.
        NotificationHub::instance().post("AuthProviderDidSelectModel", {{"customModelName", "x"}});
        // Leaves time for a delivery that waits in the event loop; without it the test could end
        // before a late call into the destroyed object showed up.
        QTest::qWait(50);
    }

    void speechServiceOnAppear_data()
    {
        QTest::addColumn<bool>("custom");
        QTest::addColumn<bool>("alreadyChosen");
        QTest::addColumn<int>("services");
        QTest::addColumn<int>("chosenIndex"); // -1: none chosen afterwards
        QTest::newRow("custom, none chosen, two services") << true << false << 2 << 0;
        QTest::newRow("custom, none chosen, no service") << true << false << 0 << -1;
        // The second service is the chosen one, since the first is what showing the window would
        // pick by itself. With index 0 an overwritten choice would look the same as a kept one.
        QTest::newRow("custom, one chosen already") << true << true << 2 << 1;
        // Services exist here, but the provider is not the custom one, so none may be picked.
        QTest::newRow("system voice") << false << false << 2 << -1;
    }
    void speechServiceOnAppear()
    {
        QFETCH(bool, custom);
        QFETCH(bool, alreadyChosen);
        QFETCH(int, services);
        QFETCH(int, chosenIndex);
        QList<CustomTTSSettings> list;
        for (int i = 0; i < services; ++i) {
            CustomTTSSettings s;
            s.id = QUuid::createUuid();
            s.name = QStringLiteral("Voice %1").arg(i);
            list.append(s);
        }
        m_state->setCustomTTSSettings(list);
        m_state->setTtsProvider(custom ? AppState::TTSProvider::custom : AppState::TTSProvider::apple);
        // Needs at least two services; the one row that sets alreadyChosen has two.
        if (alreadyChosen)
            m_state->setSelectedCustomTTSId(list[1].id);
        SettingsViewModel vm(*m_state);
        // The pick is made here and not in the constructor call above, so a test that leaves this
        // out would find no service chosen.
        vm.handleAppear();
        if (chosenIndex < 0)
            QVERIFY(!m_state->selectedCustomTTSId());
        else
            QCOMPARE(m_state->selectedCustomTTSId(), std::optional<QUuid>(list[chosenIndex].id));
        // The choice is stored: a state loaded from the same store has it.
        m_store->flush();
        // A second state built on the same store shows what was really written, not what the first
        // one holds in memory. In the rows where nothing is chosen, both have to be empty.
        AppState reloaded(*m_store, AppState::Initialisation::loadOnly);
        QCOMPARE(reloaded.selectedCustomTTSId(), m_state->selectedCustomTTSId());
    }
};

TEGU_TEST_MAIN(TestSettingsPickers)
#include "test_settings_pickers.moc"
