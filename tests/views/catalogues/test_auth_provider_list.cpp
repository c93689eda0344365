// The one-click authorization list against a loopback provider catalogue: the cached cards at
// once and the fresh ones after a refresh, authorizing through the login (a stand-in that
// answers like the dialog), cancelling, revoking, and a model added from an authorized card
// posted to the settings window with the provider's key; no key reaches the log.

#include "catalogues/auth_provider_service.h"
#include "catalogues/catalogue_addresses.h"
#include "catalogues/model_provider_service.h"
#include "common/loopback_server.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/log.h"
#include "platform/notification_hub.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/catalogues/auth_provider_list_view_model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using tegu::test::ScriptedReply;

namespace {
QJsonObject providerJson(const QString& id)
{
    return {{"id", id},
            {"name", id.toUpper()},
            {"login", "https://" + id + ".example/login"},
            {"apikeys", "https://" + id + ".example/keys"},
            {"models", QJsonArray{id + "-chat", id + "-pro"}},
            {"openai-api-prefix", "https://api." + id + ".example/v1"}};
}
QByteArray document(const QJsonArray& providers) { return QJsonDocument(providers).toJson(QJsonDocument::Compact); }

const QString kKey = QStringLiteral("sk-secret-0123456789");
} // namespace

class TestAuthProviderList : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_count = 0;
    test::LoopbackServer m_server;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<AuthProviderService> m_service;
    std::unique_ptr<ModelProviderService> m_models;
    // what the stand-in login was asked for, and how to answer it
    QStringList m_logins;
    std::function<void(const QString&)> m_complete;
    std::function<void()> m_cancel;

    std::unique_ptr<AuthProviderListViewModel> list()
    {
        return std::make_unique<AuthProviderListViewModel>(
            *m_state, *m_service, *m_models,
            [this](const AuthProviderInfo& p, std::function<void(const QString&)> done, std::function<void()> cancel) {
                m_logins << p.id;
                m_complete = std::move(done);
                m_cancel = std::move(cancel);
            });
    }
    static QVariantMap card(const AuthProviderListViewModel& l, int at) { return l.cards().value(at).toMap(); }

private slots:
    void init()
    {
        QVERIFY(m_server.listen());
        m_server.clear();
        catalogues::setAuthProviderCatalogueURL(m_server.url("/auth.json"));
        catalogues::setModelCatalogueURL(m_server.url("/models.json"));
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_service = std::make_unique<AuthProviderService>(*m_store);
        m_models = std::make_unique<ModelProviderService>(*m_store);
        m_logins.clear();
    }
    void cleanup()
    {
        m_models.reset();
        m_service.reset();
        m_state.reset();
        m_store.reset();
        m_server.stop();
        catalogues::setAuthProviderCatalogueURL({});
        catalogues::setModelCatalogueURL({});
    }

    // No cache and no catalogue: loading, then the empty state; a refresh that works fills it.
    void loadingThenEmptyThenRetry()
    {
        m_server.route("/auth.json", ScriptedReply::text("down", 503));
        auto l = list();
        l->appear();
        QCOMPARE(l->contentState(), "loading");
        QVERIFY(test::waitUntil([&] { return !l->isLoading(); }, 20000));
        QCOMPARE(l->contentState(), "empty");
        m_server.route("/auth.json", ScriptedReply::text(document({providerJson("alpha")})));
        l->loadProviders();
        QVERIFY(test::waitUntil([&] { return !l->isLoading(); }, 20000));
        QCOMPARE(l->contentState(), "list");
        QCOMPARE(card(*l, 0)["name"].toString(), "ALPHA");
    }

    // A cached catalogue shows at once with its keys; a failed refresh keeps the cards, a
    // successful one replaces them and reads the keys again.
    void cachedCardsThenRefresh()
    {
        m_server.route("/auth.json", ScriptedReply::text(document({providerJson("alpha"), providerJson("beta")})));
        std::optional<bool> fetched;
        m_service->fetchProviders([&](bool ok) { fetched = ok; });
        QVERIFY(test::waitUntil([&] { return fetched.has_value() && !m_service->isLoading(); }, 20000));
        m_service->saveAPIKey(kKey, "beta");

        m_server.route("/auth.json", ScriptedReply::text("<html>", 500));
        auto l = list();
        l->appear();
        QCOMPARE(l->contentState(), "list");
        QVERIFY(l->isLoading());
        QCOMPARE(l->cards().size(), 2);
        QCOMPARE(card(*l, 1)["authorized"].toBool(), true);
        QCOMPARE(card(*l, 1)["maskedKey"].toString(), "sk-s****6789");
        QVERIFY(test::waitUntil([&] { return !l->isLoading(); }, 20000));
        QCOMPARE(l->cards().size(), 2);

        m_server.route("/auth.json", ScriptedReply::text(document({providerJson("beta")})));
        l->loadProviders();
        QVERIFY(test::waitUntil([&] { return !l->isLoading(); }, 20000));
        QCOMPARE(l->cards().size(), 1);
        QCOMPARE(card(*l, 0)["authorized"].toBool(), true);
    }

    // Authorize: the login is asked for the provider; its key is stored and shown masked.
    // Cancelling stores nothing; revoking removes the key at once.
    void authorizeCancelRevoke()
    {
        m_server.route("/auth.json", ScriptedReply::text(document({providerJson("alpha")})));
        LogCapture log;
        auto l = list();
        l->appear();
        QVERIFY(test::waitUntil([&] { return !l->isLoading(); }, 20000));
        QCOMPARE(card(*l, 0)["authorized"].toBool(), false);

        l->authorize("alpha");
        QCOMPARE(m_logins, QStringList{"alpha"});
        QCOMPARE(l->loginProviderId(), "alpha");
        m_cancel();
        QCOMPARE(l->loginProviderId(), QString());
        QVERIFY(!m_service->getAPIKey("alpha"));
        QCOMPARE(card(*l, 0)["authorized"].toBool(), false);

        l->authorize("alpha");
        m_complete(kKey);
        QCOMPARE(l->loginProviderId(), QString());
        QCOMPARE(m_service->getAPIKey("alpha"), std::optional<QString>(kKey));
        QCOMPARE(card(*l, 0)["authorized"].toBool(), true);
        QCOMPARE(card(*l, 0)["maskedKey"].toString(), "sk-s****6789");

        l->revoke("alpha");
        QVERIFY(!m_service->getAPIKey("alpha"));
        QCOMPARE(card(*l, 0)["authorized"].toBool(), false);
        auto reopened = list();
        reopened->appear();
        QCOMPARE(card(*reopened, 0)["authorized"].toBool(), false);
        for (const QString& line : log.lines())
            QVERIFY2(!line.contains(kKey) && !line.contains("0123456789"), qPrintable(line));
    }

    // "添加模型": the picker opens on the provider alone; a confirmed model or typed name is
    // posted with the provider's key, the picker closes and the list stays.
    void addModelPostsTheChoice_data()
    {
        QTest::addColumn<bool>("custom");
        QTest::newRow("listed model") << false;
        QTest::newRow("custom name") << true;
    }
    void addModelPostsTheChoice()
    {
        QFETCH(bool, custom);
        m_server.route("/auth.json", ScriptedReply::text(document({providerJson("alpha")})));
        m_server.route("/models.json", ScriptedReply::text("{}"));
        auto l = list();
        l->appear();
        QVERIFY(test::waitUntil([&] { return !l->isLoading(); }, 20000));
        l->authorize("alpha");
        m_complete(kKey);

        QList<QVariantMap> posted;
        QObject receiver;
        NotificationHub::instance().observe(AuthProviderListViewModel::kNotification, &receiver,
                                            [&](const QVariantMap& info) { posted.append(info); });
        l->addModel("alpha");
        ModelSelectorViewModel* picker = l->modelSelector();
        QVERIFY(picker);
        picker->loadProviders();
        QVERIFY(test::waitUntil([&] { return picker->hasCurrentProvider(); }, 20000));
        QCOMPARE(picker->currentProviderName(), "ALPHA");
        if (custom) {
            picker->selectCustomModel();
            picker->setCustomModelName("my-model");
        } else {
            picker->selectModel(1);
        }
        picker->confirmSelection();
        QVERIFY(test::waitUntil([&] { return posted.size() == 1 && !l->modelSelector(); }));
        const QVariantMap info = posted.first();
        QCOMPARE(info.value("apiKey").toString(), kKey);
        QCOMPARE(info.value("selectedProvider").value<ChatModelProvider>().apiEndpoint,
                 "https://api.alpha.example/v1/chat/completions");
        if (custom) {
            QVERIFY(!info.value("selectedModel").isValid());
            QCOMPARE(info.value("customModelName").toString(), "my-model");
        } else {
            QCOMPARE(info.value("selectedModel").value<ChatModelInfo>().name, "alpha-pro");
        }
        QCOMPARE(l->cards().size(), 1); // the list stays as it was

        // closing the picker without confirming posts nothing
        l->addModel("alpha");
        l->modelSelector()->cancel();
        QCoreApplication::processEvents();
        QVERIFY(!l->modelSelector());
        QCOMPARE(posted.size(), 1);
    }
};

TEGU_TEST_MAIN(TestAuthProviderList)
#include "test_auth_provider_list.moc"
