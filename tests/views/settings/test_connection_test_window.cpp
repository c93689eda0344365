// 测试连接 on the models page, clicked with the mouse in a real window, on a chat model's card
// and on the embedding model's, each server redirecting the test twice within its origin.
#include "catalogues/catalogue_addresses.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "model_client/ai_service.h"
#include "platform/user_defaults.h"
#include "settings_window_support.h"
#include "state/app_state.h"
#include "views/settings/settings_view_model.h"

#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::ScriptedReply;

// One application state with a chat and an embedding model serves both rows; each row opens its
// own window and compares what the server recorded with the redirect chain it set up.
class TestConnectionTestWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Must be declared before m_state, which is built on this store and so has to be destroyed
    // first.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    LoopbackServer m_server;

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        // The server listens once for the whole run, not once per row, because the model addresses
        // stored below contain its port.
        QVERIFY(m_server.listen());
        // Nothing leaves the machine, should the page ask for the catalogue.
        m_server.route("/models.json", ScriptedReply::json(QJsonObject{}));
        catalogues::setModelCatalogueURL(m_server.url("/models.json"));
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        AIService::shared().setDefaults(m_store.get());
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        // The two models carry different keys, sk-chat and sk-embed, so a card that sent the other
        // model's key would be caught.
        m_state->addModel("Redirected", m_server.url("/v1/chat/completions"), AIModel::ModelType::openai, "gpt-test",
                          "sk-chat", {"text"}, {"text"}, "", true, false, std::nullopt, "", false);
        m_state->setEmbeddingModel("Moved", m_server.url("/v1/embeddings"), EmbeddingModel::ModelType::openai,
                                   "embed-test", "sk-embed");
        // Has to come before a row loads the window, whose view model takes its state from here.
        SettingsViewModel::setAppState(m_state.get());
    }

    void testButtonFollowsRedirects_data()
    {
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("token");
        QTest::newRow("chat model") << "modelCard" << "/v1/chat/completions" << QByteArray("sk-chat");
        QTest::newRow("embedding model") << "embeddingModelCard" << "/v1/embeddings" << QByteArray("sk-embed");
    }
    void testButtonFollowsRedirects()
    {
        QFETCH(QString, card);
        QFETCH(QString, path);
        QFETCH(QByteArray, token);
        // Recordings of the previous row would otherwise count towards the three requests expected
        // below.
        m_server.clear();
        // Each hop keeps the original path as its ending, for example /hop1/v1/embeddings, which
        // the filter on the recorded requests relies on.
        m_server.route(path, ScriptedReply::redirect(307, m_server.url("/hop1" + path)));
        m_server.route("/hop1" + path, ScriptedReply::redirect(307, m_server.url("/hop2" + path)));
        m_server.route("/hop2" + path, ScriptedReply::json(QJsonObject{}));

        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, false);
        QVERIFY(window);
        QQuickItem* shown = nullptr;
        // The page is built over several turns of the event loop, so the lookup is repeated; the
        // condition also stores the card it finds for use below.
        QVERIFY(test::waitUntil([&] { return (shown = test::findShown(window->contentItem(), card)) != nullptr; }));
        QQuickItem* button = test::cardTestButton(shown);
        QVERIFY(button);
        // Before layout the button has no width, and the centre of its rectangle would not be a
        // point to click.
        QVERIFY(test::waitUntil([&] { return button->isVisible() && button->width() > 0; }));
        QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(button).center());

        QQuickItem* result = nullptr;
        QString text;
        // The item is looked up anew on each turn, as it may not exist until there is a result. A
        // missing item and an empty text both mean to go on waiting.
        QVERIFY2(test::waitUntil([&] {
                     result = test::findItem(shown, "testResultText");
                     text = result ? result->property("text").toString() : QString();
                     return !text.isEmpty();
                 }, 15000),
                 "no result under the card");
        QVERIFY2(text.startsWith(QStringLiteral("连接成功 · 耗时 ")), qPrintable(text));

        QList<test::RecordedRequest> requests = m_server.requests();
        // Drops requests that do not belong to the test, such as the page fetching /models.json.
        requests.removeIf([&](const test::RecordedRequest& r) { return !r.path().endsWith(path); });
        QCOMPARE(requests.size(), 3);
        const QStringList paths{path, "/hop1" + path, "/hop2" + path};
        for (qsizetype i = 0; i < requests.size(); ++i) {
            QCOMPARE(requests.at(i).path(), paths.at(i));
            QCOMPARE(requests.at(i).method, QByteArray("POST"));
            QCOMPARE(requests.at(i).body, requests.first().body);
            QCOMPARE(requests.at(i).header("Authorization"), "Bearer " + token);
        }
    }
};

TEGU_TEST_GUI_MAIN(TestConnectionTestWindow)
#include "test_connection_test_window.moc"
