// 测试连接 in the application's own window: a chat model and an embedding model whose servers
// redirect the test twice with 307 within their origin. The test runs its own executable through
// the application's start-up, opens the settings by a click on the sidebar and clicks each card's
// test button; each card then says the connection works, and each hop had the test's body again.

#include "app_phase_run.h"
#include "common/app_phase.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"

#include "app/content_view_model.h"
#include "app/tegu_app.h"
#include "state/app_state.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

// One executable plays both roles: the test process starts it again with the phase variable set,
// and that child runs the real application and clicks the buttons. The child reports only through
// its exit status and its printed lines, which the parent copies into its log. Inside the child,
// the loopback server's routes and the two models are set before the settings open, because the
// cards, their results and the recorded requests all depend on them.
Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::LoopbackServer;
using tegu::test::ScriptedReply;

namespace {

// Given both to runAppPhase and to phaseTestMain; the two must agree, or the child would not find
// its phase.
const char* const kPhaseVariable = "TEGU_CONNECTION_TEST_PHASE";

// Starts as passed: a failed check sets status to 1 and nothing sets it back, so later checks can
// go on without hiding an earlier failure.
struct Phase {
    TeguApp& app;
    int status = 0;

    // Hands ok back so that a caller can stop where the next step needs this one. The printed
    // prefix must stay the one given to runAppPhase.
    bool check(bool ok, const QString& what)
    {
        if (!ok) {
            std::printf("CONNECTION-FAIL %s\n", qPrintable(what));
            std::fflush(stdout);
            status = 1;
        }
        return ok;
    }
};

// The first shown item of that name under root.
QQuickItem* shownItem(QQuickItem* root, const QString& name)
{
    // Returns in the first pass; an empty result falls through to null, which the polling callers
    // take as "not yet".
    for (QQuickItem* item : test::shownItems(root, name))
        return item;
    return nullptr;
}


// The item must be non-null and already laid out, since the click goes to the centre of its
// rectangle in the scene.
void click(QQuickWindow* window, QQuickItem* item)
{
    QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(item).center());
}

void testButtons(Phase& p, LoopbackServer& server)
{
    AppState& state = p.app.appState();
    for (const QString& path : {QStringLiteral("/v1/chat/completions"), QStringLiteral("/v1/embeddings")}) {
        // For example /v1/embeddings answers 307 to /hop1/v1/embeddings, that one 307 to
        // /hop2/v1/embeddings, which answers with an empty JSON object. A 307 obliges the client
        // to repeat the method and the body, which a 302 would not.
        server.route(path, ScriptedReply::redirect(307, QStringLiteral("/hop1") + path));
        server.route(QStringLiteral("/hop1") + path, ScriptedReply::redirect(307, QStringLiteral("/hop2") + path));
        server.route(QStringLiteral("/hop2") + path, ScriptedReply::json(QJsonObject{}));
    }
    AIModel model;
    model.id = QUuid::createUuid();
    model.name = QStringLiteral("Redirected");
    model.address = server.url(QStringLiteral("/v1/chat/completions"));
    model.model = QStringLiteral("gpt-test");
    model.token = QStringLiteral("sk-chat");
    state.setModels({model});
    EmbeddingModel embedding;
    embedding.id = QUuid::createUuid();
    embedding.name = QStringLiteral("Moved");
    embedding.address = server.url(QStringLiteral("/v1/embeddings"));
    embedding.model = QStringLiteral("embed-test");
    embedding.token = QStringLiteral("sk-embed");
    state.setEmbeddingModel(embedding);

    QQuickWindow* window = p.app.mainWindow();
    if (!p.check(window && QTest::qWaitForWindowExposed(window), QStringLiteral("the window shows")))
        return;
    QQuickItem* root = window->contentItem();
    QQuickItem* settingsButton = nullptr;
    const QString settingsName = QStringLiteral("sidebarButton%1").arg(int(ContentViewModel::Tab::Settings));
    // The poll assigns settingsButton itself, so it is non-null once this check passes. The polls
    // in this function can add up to 20 + 2 × (20 + 30) = 120 s, besides the wait for the window;
    // keep the limit given to runAppPhase above that.
    if (!p.check(test::waitUntil([&] { return (settingsButton = shownItem(root, settingsName)) != nullptr; }, 20000),
                 QStringLiteral("the sidebar's settings button")))
        return;
    click(window, settingsButton);

    struct Card {
        QString name;
        QString path;
        // Must equal the token set on the model above, as it is compared with the Authorization
        // header.
        QByteArray token;
    };
    for (const Card& c : {Card{QStringLiteral("modelCard"), QStringLiteral("/v1/chat/completions"), "sk-chat"},
                          Card{QStringLiteral("embeddingModelCard"), QStringLiteral("/v1/embeddings"), "sk-embed"}}) {
        QQuickItem* card = nullptr;
        QQuickItem* button = nullptr;
        if (!p.check(test::waitUntil([&] {
                         // Card and button are looked up afresh on each poll, so a card that
                         // appears late is found. The width is checked because an item without a
                         // size has no usable centre to click.
                         card = shownItem(root, c.name);
                         button = card ? test::cardTestButton(card) : nullptr;
                         return button && button->isVisible() && button->width() > 0;
                     }, 20000),
                     c.name + QStringLiteral(": its test button shows")))
            continue;
        click(window, button);
        QString text;
        p.check(test::waitUntil([&] {
                    // Searched under this card only, so the other card's result cannot be taken
                    // for it.
                    QQuickItem* result = test::findItem(card, QStringLiteral("testResultText"));
                    text = result ? result->property("text").toString() : QString();
                    return !text.isEmpty();
                }, 30000),
                c.name + QStringLiteral(": a result under the card"));
        std::printf("CONNECTION %s: %s\n", qPrintable(c.name), qPrintable(text));
        std::fflush(stdout);
        // Only the fixed start is compared, since the time taken differs from run to run. An error
        // text also ends the wait above and fails here, with its words in the message.
        p.check(text.startsWith(QStringLiteral("连接成功 · 耗时 ")), c.name + QStringLiteral(": says ") + text);
        const QStringList paths{c.path, QStringLiteral("/hop1") + c.path, QStringLiteral("/hop2") + c.path};
        QList<test::RecordedRequest> asked;
        // Collected in the order of the chain, not of arrival, so asked.first() is the request to
        // the card's own address and the hops are compared with its body.
        for (const QString& path : paths)
            asked += server.requestsTo(path);
        // Three is one request for each of the three paths. On a mismatch the loop goes on to the
        // next card, with the failure already kept in status.
        if (!p.check(asked.size() == 3, c.name + QStringLiteral(": the server heard %1 requests").arg(asked.size())))
            continue;
        for (const test::RecordedRequest& r : asked)
            p.check(r.method == "POST" && r.body == asked.first().body && r.header("Authorization") == "Bearer " + c.token,
                    c.name + QStringLiteral(": each hop had the body and the key again"));
    }
}

// The phase's name is ignored because there is a single phase, "buttons".
int runPhase(int argc, char** argv, const QByteArray&)
{
    return test::runPhaseInApp<Phase>(argc, argv, [](Phase& p) {
        // Lives until testButtons returns, which covers every wait for a result. It must listen
        // before testButtons asks it for its URLs.
        LoopbackServer server;
        if (!p.check(server.listen(), QStringLiteral("loopback server")))
            return;
        testButtons(p, server);
    });
}

} // namespace

class TestConnectionTestRedirects : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void testButtonsFollowRedirects()
    {
        QVERIFY(m_home.isValid());
        QByteArray output;
        const bool ok = tegu::test::runAppPhase(m_home.path(), kPhaseVariable, QStringLiteral("buttons"),
                                                "CONNECTION-FAIL", 180000, &output);
        // The prefix matches both the "CONNECTION modelCard: ..." result lines and the
        // "CONNECTION-FAIL" ones, so both reach the log even when the phase passes.
        for (const QByteArray& line : output.split('\n'))
            if (line.startsWith("CONNECTION"))
                qInfo("%s", line.constData());
        // Only the last 3000 bytes are shown, where the output nearest the failure is.
        QVERIFY2(ok, output.right(3000).constData());
    }
};

int main(int argc, char** argv)
{
    return tegu::test::phaseTestMain<TestConnectionTestRedirects>(argc, argv, kPhaseVariable, runPhase);
}

#include "test_connection_test_redirects.moc"
