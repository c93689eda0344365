/*
 * Drives the real settings window in a QML engine and checks it through its visible items, their
 * properties, sampled pixels and the state behind it. One AppState, filled once before the first
 * test, feeds each window, while a loopback server stands in for the model catalogue. A test loads
 * its own engine, finds items by object name, clicks or types, and then compares the texts on
 * screen with the state. Since the state outlives a test, those that change it set their starting
 * values first. Each test runs once in light and once in dark, and leaves screenshots in the build
 * directory.
 */
#include "catalogues/catalogue_addresses.h"
#include "common/qt_warnings.h"
#include "common/loopback_server.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "settings_window_support.h"
#include "gateway/gateway_service.h"
#include "platform/symbol_image_provider.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/service_registry.h"
#include "views/settings/settings_page.h"
#include "views/settings/settings_view_model.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using tegu::test::click;
using tegu::test::showSettings;
using tegu::test::windowQml;

namespace {
// A catalogue of a few providers with models of every kind of badge.
QByteArray pickerCatalogue(const QString& api)
{
    // Four providers keyed p0 to p3, each with four chat models and one embedding entry, all
    // sharing the same api address. The picker tests rely on these exact ids, names and counts.
    QJsonObject root;
    const QStringList providers{"Zhipu AI", "Deep Seek", "Moonshot", "SiliconFlow"};
    for (int p = 0; p < providers.size(); ++p) {
        QJsonObject models;
        for (int m = 0; m < 4; ++m) {
            const QString id = QStringLiteral("model-%1-%2").arg(p).arg(m);
            // The index m decides the badges: 0 has tools and image input, 1 has reasoning, 2 has
            // tools again, 3 has none of them. The name takes the provider's first word and counts
            // from 1, so p = 1, m = 0 gives "Deep Model 1", the text the pickers test looks for.
            QJsonObject model{{"id", id},
                              {"name", QStringLiteral("%1 Model %2").arg(providers[p].section(' ', 0, 0)).arg(m + 1)},
                              {"tool_call", m % 2 == 0},
                              {"reasoning", m == 1},
                              {"modalities", QJsonObject{{"input", m == 0 ? QJsonArray{"text", "image"} : QJsonArray{"text"}},
                                                         {"output", QJsonArray{"text"}}}}};
            // Model 3 goes without a limit, so a model with no known context size is in the list
            // too. The others get 131072, or 1000000 for model 2.
            if (m < 3)
                model.insert("limit", QJsonObject{{"context", m == 2 ? 1000000 : 131072}});
            models.insert(id, model);
        }
        // A fifth entry with neither modalities nor flags. The chat picker is expected to leave it
        // out of its count, which reads 4 for a provider with five entries.
        models.insert("embed", QJsonObject{{"id", "embed"}, {"name", "Text Embedding"}});
        const QString key = QStringLiteral("p%1").arg(p);
        root.insert(key, QJsonObject{{"id", key}, {"name", providers[p]}, {"npm", "@ai-sdk/openai-compatible"},
                                     {"api", api}, {"models", models}});
    }
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

} // namespace

class TestSettingsWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Members are destroyed in reverse order, so the state goes before the store it was built on,
    // and the store before the temporary directory that holds its file. Keep this order when
    // adding members.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    test::LoopbackServer m_server;

private slots:
    void initTestCase()
    {
        // Comes first so that it is in force before any QML is loaded.
        tegu::test::failOnQtWarnings();
        QVERIFY(m_server.listen());
        // The server must be listening by now: the catalogue's text contains the server's own
        // address, and so does the catalogue URL set next.
        m_server.route("/models.json", test::ScriptedReply::text(pickerCatalogue(m_server.url("/v1")), 200,
                                                                 "application/json"));
        catalogues::setModelCatalogueURL(m_server.url("/models.json"));
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        // Two ordinary models and, as the third, one of type custom. modelsPage expects two cards
        // from these three. The other tests cancel their model dialogs instead of saving, so the
        // list stays as it is here.
        m_state->addModel("GPT-4o", "https://api.example.com/v1/chat/completions", AIModel::ModelType::openai,
                          "gpt-4o", "sk-1", {"text", "image"}, {"text"}, "", true, false, 131072, "", true);
        m_state->addModel("DeepThink", "https://api.deep.example/v1/chat/completions", AIModel::ModelType::openai,
                          "deep-r1", "sk-2", {"text"}, {"text"}, "", false, true, std::nullopt, "", false);
        m_state->addModel("acp-agent", "http://127.0.0.1:1/", AIModel::ModelType::custom, "acp-1", "", {"text"},
                          {"text"}, "", true, false, std::nullopt, "", false);
        m_state->setEmbeddingModel("Small", "https://api.example.com/v1/embeddings", EmbeddingModel::ModelType::openai,
                                   "text-embedding-3-small", "sk-3");
        // Hands over a plain pointer, while the ownership stays with m_state. It has to be set
        // before the first window is shown, as the view models are created from QML and take no
        // state from the tests.
        SettingsViewModel::setAppState(m_state.get());
    }

    void modelsPage_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void modelsPage()
    {
        QFETCH(bool, dark);
        QQmlApplicationEngine engine;
        QQuickWindow* window = showSettings(engine, dark);
        QVERIFY(window);
        QQuickItem* root = window->contentItem();

        // Agent mirrors get no card; the default model has its badge and no star.
        int cards = 0;
        // Walks the visual tree through childItems. It is a std::function because a lambda held in
        // auto could not call itself by name here.
        std::function<void(QQuickItem*)> count = [&](QQuickItem* item) {
            if (item->objectName() == "modelCard" && item->isVisible())
                ++cards;
            for (QQuickItem* child : item->childItems())
                count(child);
        };
        // The condition runs again at each poll, so the counter starts from 0 each time. Without
        // the reset, two polls that see one card each would add up to 2 and pass.
        QVERIFY(test::waitUntil([&] { cards = 0; count(root); return cards == 2; }));
        QVERIFY(test::findItem(root, "embeddingModelCard"));
        QCOMPARE(test::findItem(root, "sectionTitle")->property("text").toString(), "通用模型设置");

        // QImage::save does not create missing directories, so the folder has to exist before the
        // first shot.
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        const QImage shot = window->grabWindow();
        QVERIFY(shot.save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/settings_models_%1.png").arg(dark ? "dark" : "light")));
        // The sidebar's fill follows the appearance.
        const QColor sidebar = shot.pixelColor(20, shot.height() - 20);
        // Lightness runs from 0 to 255, and below 100 counts as dark. The sample lies 20 pixels in
        // from the left and 20 up from the bottom of the grabbed image.
        QCOMPARE(sidebar.lightness() < 100, dark);

        // Every sidebar row switches to its section: its title and its page.
        const QHash<QString, QString> pages{
            {"models", "modelsPage"},          {"chat", "chatSettingsPage"},   {"tools", "toolsSettingsPage"},
            {"mcp", "mcpPage"},                {"skills", "skillsSettingsPage"}, {"general", "generalPage"},
            {"modelGateways", "gatewaysPage"}, {"about", "aboutPage"},         {"audio", "audioSettingsPage"}};
        // Goes by the view model's own list, so a new section is clicked and its title checked
        // without a change here. Its page is checked only once its key is in the table above.
        for (const SettingsViewModel::SectionInfo& section : SettingsViewModel::sections()) {
            QVERIFY(click(root, "section_" + section.key));
            QCOMPARE(test::findItem(root, "sectionTitle")->property("text").toString(), section.title);
            if (pages.contains(section.key)) {
                // The page may be created after the click has returned, hence the retry. The
                // section's key is printed on failure, since the loop would not tell otherwise
                // which row it was.
                QTRY_VERIFY2(test::findItem(root, pages[section.key]), qPrintable(section.key));
                QVERIFY(!test::findItem(root, "emptySectionPage"));
            }
        }
    }

    // The gateways page: empty state, adding through the dialog, the switch starting the
    // server with its running mark, edit and delete disabled while on.
    void gatewaysPage_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void gatewaysPage()
    {
        QFETCH(bool, dark);
        const QString suffix = dark ? "dark" : "light";
        // The state is shared with the row before, which may have stopped halfway and left a
        // gateway behind. The empty state checked below needs an empty list.
        m_state->setModelGateways({});
        ServiceRegistry::gateway = &GatewayService::shared();
        // A failed QVERIFY returns from the test at once, so the global pointer is reset by a
        // guard and not by a last line that might not be reached.
        const auto unwire = qScopeGuard([] { ServiceRegistry::gateway = nullptr; });
        QQmlApplicationEngine engine;
        QQuickWindow* window = showSettings(engine, dark);
        QVERIFY(window);
        QQuickItem* root = window->contentItem();
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");

        QVERIFY(click(root, "section_modelGateways"));
        QCOMPARE(test::findItem(root, "sectionTitle")->property("text").toString(), "模型网关");
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "gatewaysEmptyState") && test::findItem(root, "gatewaysEmptyState")->isVisible(); }));

        // "新增模型网关": the dialog in add mode; typing 0 into the port brings back 8080.
        QVERIFY(click(root, "addGatewayButton"));
        QQuickItem* save = nullptr;
        // The assignment inside the condition keeps the item found by the successful poll, and the
        // rest of the dialog's checks use that pointer. The null test comes before isVisible
        // because the button may not exist yet.
        QVERIFY(test::waitUntil([&] { return (save = test::findItem(root, "saveGatewayButton")) && save->isVisible(); }));
        QCOMPARE(test::findItem(root, "gatewayDialogHeading")->property("text").toString(), "新增模型网关");
        QCOMPARE(save->property("text").toString(), "添加");
        // An empty form cannot be saved. The same button is expected to be on further down, after
        // title, port, output type and model have been given.
        QVERIFY(!save->property("enabled").toBool());
        // Clicks the field for focus, selects its text with Ctrl+A so that typing replaces it,
        // then sends one key event per character. The characters travel as event text with
        // Key_unknown because Chinese ones such as those of the title have no key code of their
        // own.
        const auto typeInto = [&](const QString& field, const QString& text) {
            QQuickItem* item = test::findItem(root, field);
            QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(item).center());
            QTRY_VERIFY(item->hasActiveFocus());
            QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
            for (const QChar c : text)
                QTest::sendKeyEvent(QTest::Click, window, Qt::Key_unknown, QString(c), Qt::NoModifier);
        };
        typeInto("gatewayTitleField", "本地网关");
        typeInto("gatewayPortField", "0");
        QTRY_COMPARE(test::findItem(root, "gatewayPortField")->property("text").toString(), "8080");
        // Listening on port 0 lets the system pick a free port. The probe must be closed again
        // before the gateway starts, or the gateway could not bind the same port.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const QString port = QString::number(probe.serverPort());
        probe.close();
        // The leading x must be dropped by the field: if the system gave 43127, "x43127" is typed
        // and "43127" has to remain.
        typeInto("gatewayPortField", "x" + port);
        QTRY_COMPARE(test::findItem(root, "gatewayPortField")->property("text").toString(), port);
        QVERIFY(click(root, "outputType_Anthropic"));
        auto* vm = qvariant_cast<SettingsViewModel*>(test::findItem(root, "settings")->property("viewModel"));
        // The model is set on the form directly, not through its control in the window. The save
        // button must still follow, which shows that the dialog listens to the form.
        vm->gatewaysPage()->form()->setModelIndex(1);
        QTRY_VERIFY(save->property("enabled").toBool());
        // Lets the event loop run for a moment, so that what has just changed can be drawn before
        // the picture is taken.
        QTest::qWait(100);
        QVERIFY(window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/gateway_dialog_%1.png").arg(suffix)));
        QVERIFY(click(root, "saveGatewayButton"));

        // One card, off; the switch starts the server and the mark follows it.
        QQuickItem* toggle = nullptr;
        QVERIFY(test::waitUntil([&] { return (toggle = test::findItem(root, "gatewaySwitch")) && toggle->isVisible(); }));
        QVERIFY(!test::findItem(root, "gatewaysEmptyState")->isVisible());
        // The address is made from the typed port and the chosen output type: Anthropic leads to
        // the path /v1/messages.
        QCOMPARE(test::findItem(root, "gatewayAddress")->property("text").toString(),
                 "http://127.0.0.1:" + port + "/v1/messages");
        QVERIFY(!test::findItem(root, "runningMark")->isVisible());
        QVERIFY(test::findItem(root, "editGatewayButton")->isEnabled());
        QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(toggle).center());
        // Starting the server takes its time, so this waits up to 30 seconds instead of the
        // default 5. The mark is looked up anew at each try and may be missing for a while.
        QTRY_VERIFY_WITH_TIMEOUT(test::findItem(root, "runningMark") && test::findItem(root, "runningMark")->isVisible(), 30000);
        QVERIFY(test::findItem(root, "gatewaySwitch")->property("checked").toBool());
        QVERIFY(!test::findItem(root, "editGatewayButton")->isEnabled());
        QVERIFY(!test::findItem(root, "deleteGatewayButton")->isEnabled());
        QTest::qWait(100);
        QVERIFY(window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/gateways_page_%1.png").arg(suffix)));

        // Off again: stopped, editable, deletable.
        toggle = test::findItem(root, "gatewaySwitch");
        // The switch was looked up again just above, since a pointer from before the start would
        // dangle if the card had been rebuilt in between.
        QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(toggle).center());
        QTRY_VERIFY(!test::findItem(root, "runningMark")->isVisible());
        QTRY_VERIFY(test::findItem(root, "deleteGatewayButton")->isEnabled());
        QVERIFY(click(root, "deleteGatewayButton"));
        QTRY_VERIFY(test::findItem(root, "gatewaysEmptyState")->isVisible());
        // The page being empty is not enough: the deletion must also have reached the state.
        QVERIFY(m_state->modelGateways().isEmpty());
    }

    void pickers_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void pickers()
    {
        QFETCH(bool, dark);
        QQmlApplicationEngine engine;
        QQuickWindow* window = showSettings(engine, dark);
        QVERIFY(window);
        QQuickItem* root = window->contentItem();
        const QString suffix = dark ? "dark" : "light";
        QQuickItem* settings = test::findItem(root, "settings");
        QVERIFY(settings);
        // The cast gives null if the property is missing or holds another type, so it is checked
        // before use.
        auto* vm = qvariant_cast<SettingsViewModel*>(settings->property("viewModel"));
        QVERIFY(vm);

        // "选择添加模型" opens the chat picker: nothing chosen yet, the placeholder shows.
        QVERIFY(click(root, "pickModelButton"));
        // The row with the highest index is the one to wait for. Once it is there, the catalogue
        // has been fetched from the loopback server and the provider list is filled.
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "providerRow_3") != nullptr; }));
        QVERIFY(test::findItem(root, "selectorPlaceholder")->isVisible());
        QVERIFY(!test::findItem(root, "confirmButton")->property("enabled").toBool());

        QVERIFY(click(root, "providerRow_1"));
        QVERIFY(click(root, "modelRow_0"));
        // The address is the provider's api value, which ends in /v1, with /chat/completions
        // added.
        QCOMPARE(test::findItem(root, "endpointText")->property("text").toString(),
                 "API: " + m_server.url("/v1/chat/completions"));
        QCOMPARE(test::findItem(root, "modelCount")->property("text").toString(), "4 个模型");
        QTest::qWait(100);
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        const QImage shot = window->grabWindow();
        QVERIFY(shot.save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/model_picker_%1.png").arg(suffix)));
        // The chosen model's row is tinted with the accent, the others are not.
        QQuickItem* chosen = test::findItem(root, "modelRow_0");
        QQuickItem* other = test::findItem(root, "modelRow_1");
        const QRect a = test::sceneRect(chosen), b = test::sceneRect(other);
        // Both samples are taken at the same place in their rows, 40 pixels in from the right edge
        // at half height. Scene coordinates are used as image pixels, which fits a device pixel
        // ratio of 1.
        const QColor chosenFill = shot.pixelColor(a.right() - 40, a.center().y());
        const QColor otherFill = shot.pixelColor(b.right() - 40, b.center().y());
        QVERIFY2(test::colorDistance(chosenFill, otherFill) > 10, qPrintable(chosenFill.name() + " vs " + otherFill.name()));
        // The difference alone could come from any highlight; more blue than red ties it to the
        // accent.
        QCOMPARE(chosenFill.blue() > chosenFill.red(), true);

        // "确定" closes the picker and opens the model dialog, filled.
        QVERIFY(test::findItem(root, "confirmButton")->property("enabled").toBool());
        QVERIFY(click(root, "confirmButton"));
        // The loader lets the sheet go later, in the event loop.
        QVERIFY(!vm->showingModelSelector());
        QTRY_VERIFY(!test::findItem(root, "providerRow_0"));
        QQuickItem* nameField = nullptr;
        QVERIFY(test::waitUntil([&] { return (nameField = test::findItem(root, "nameField")) && nameField->isVisible(); }));
        // Provider row 1 and model row 0 stand for p1 and its model with m = 0, so the name and
        // address built in pickerCatalogue must arrive in the dialog unchanged.
        QCOMPARE(nameField->property("text").toString(), "Deep Model 1");
        QCOMPARE(test::findItem(root, "addressField")->property("text").toString(), m_server.url("/v1/chat/completions"));
        // The dialog is taller than the window: its fields scroll and its buttons stay in view.
        QQuickItem* save = test::findItem(root, "saveModelButton");
        QVERIFY(save);
        QTRY_VERIFY(test::sceneRect(save).bottom() <= window->height() && test::sceneRect(save).top() >= 0);
        QVERIFY(save->property("enabled").toBool());

        // The embedding picker, from the embedding section's "选择模型".
        QVERIFY(click(root, "cancelModelButton"));
        QVERIFY(click(root, "pickEmbeddingModelButton"));
        // Both pickers name their rows alike, so the view model's flag tells which one is open.
        // The chat picker's rows were seen to go earlier; otherwise a leftover row could satisfy
        // this wait.
        QVERIFY(test::waitUntil([&] { return vm->showingEmbeddingModelSelector() && test::findItem(root, "providerRow_3"); }));
        QVERIFY(click(root, "providerRow_0"));
        QVERIFY(click(root, "customEntry"));
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "customNameField") && test::findItem(root, "customNameField")->isVisible(); }));
        QTest::qWait(100);
        QVERIFY(window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/embedding_picker_%1.png").arg(suffix)));
        QVERIFY(click(root, "closeButton"));
        QVERIFY(!vm->showingEmbeddingModelSelector());
        QTRY_VERIFY(!test::findItem(root, "providerRow_0"));
    }
    // The model dialogs in the smallest main window: buttons in view, switches whose knob sits
    // inside the drawn track, the scrollbar clear of the token's eye button; the header's
    // buttons stand out from the page.
    void dialogsInTheSmallestWindow_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void dialogsInTheSmallestWindow()
    {
        QFETCH(bool, dark);
        QQmlApplicationEngine engine;
        QQuickWindow* window = showSettings(engine, dark, {900, 600});
        QVERIFY(window);
        QQuickItem* root = window->contentItem();
        const QString suffix = dark ? "dark" : "light";
        // The whole window as a rectangle. QRect::contains asks for the full button to lie within
        // it, so one that is cut off at an edge fails.
        const QRect inside(0, 0, window->width(), window->height());

        // the header button's plate differs from the page under it
        QQuickItem* header = test::findItem(root, "addCustomModelButton");
        // A width above 0 means the layout has run. Before that the rectangle sampled below would
        // be empty.
        QVERIFY(test::waitUntil([&] { return header->isVisible() && header->width() > 0; }));
        QTest::qWait(100);
        const QImage page = window->grabWindow();
        const QRect plate = test::sceneRect(header);
        // The plate is sampled just inside its top left corner, 4 across and 3 down, and the page
        // 5 pixels above the plate's top edge. A distance of 6 is enough, since the two are close
        // shades.
        const QColor plateColor = page.pixelColor(plate.left() + 4, plate.top() + 3);
        const QColor pageColor = page.pixelColor(plate.center().x(), plate.top() - 5);
        QVERIFY2(test::colorDistance(plateColor, pageColor) >= 6, qPrintable(plateColor.name() + " on " + pageColor.name()));

        QVERIFY(click(root, "addCustomModelButton"));
        QQuickItem* save = nullptr;
        QVERIFY(test::waitUntil([&] { return (save = test::findItem(root, "saveModelButton")) && save->isVisible(); }));
        // The rectangle is computed anew at each try, so it is the place where the dialog comes to
        // rest that counts. The cancel button is then checked once, without a wait.
        QTRY_VERIFY(inside.contains(test::sceneRect(save)));
        QVERIFY(inside.contains(test::sceneRect(test::findItem(root, "cancelModelButton"))));

        QList<QQuickItem*> toggles;
        // inherits compares class names along the whole chain of base types, so a switch styled in
        // QML is found too, and no private Qt header is needed.
        std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
            if (item->inherits("QQuickSwitch") && item->isVisible())
                toggles << item;
            for (QQuickItem* child : item->childItems())
                collect(child);
        };
        collect(root);
        // The walk covers the whole window, so this is the number of switches visible in it at
        // this moment. It has to change when the dialog gains or loses one, and it keeps the loop
        // below from passing on an empty list.
        QCOMPARE(toggles.size(), 4);
        for (QQuickItem* toggle : toggles) {
            const QByteArray name = toggle->property("text").toString().toUtf8();
            // The indicator is the track, and its first child is taken to be the knob. A style
            // that puts another item first in the track would make this check measure the wrong
            // one.
            auto* track = toggle->property("indicator").value<QQuickItem*>();
            QVERIFY(track && !track->childItems().isEmpty());
            QQuickItem* knob = track->childItems().first();
            // the drawn track: a padded rectangle draws inside its padding
            const int top = qMax(track->property("topPadding").toInt(), track->property("padding").toInt());
            const int bottom = qMax(track->property("bottomPadding").toInt(), track->property("padding").toInt());
            // With a top and bottom padding of 4, a track 28 high counts as 20 high, starting 4
            // down. The larger of the general and the one-sided padding is used, and a track
            // without these properties reads as 0.
            const QRect drawn = test::sceneRect(track).adjusted(0, top, 0, -bottom);
            QVERIFY2(drawn.contains(test::sceneRect(knob)), name.constData());
        }

        // scrolled to the token, its eye button is not under the scrollbar
        QQuickItem* fields = test::findItem(root, "modelFields");
        QQuickItem* eye = test::findItem(root, "showTokenButton");
        QVERIFY(fields && eye);
        // If this lookup gives nothing, the bar is searched for among the direct children of the
        // fields. It must be visible, or the overlap check that follows would say nothing.
        auto* bar = fields->property("ScrollBar.vertical").value<QQuickItem*>();
        if (!bar)
            for (QQuickItem* child : fields->childItems())
                if (child->inherits("QQuickScrollBar"))
                    bar = child;
        QVERIFY(bar && bar->isVisible());
        QVERIFY(!test::sceneRect(bar).intersects(test::sceneRect(eye)));
        QVERIFY(window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/model_dialog_900x600_%1.png").arg(suffix)));
        QVERIFY(click(root, "cancelModelButton"));

        // A dialog is a QObject but not an item, so it is searched for in the object tree and not
        // in the visual one like its buttons.
        QObject* embeddingDialog = test::findItem(root, "settings")->findChild<QObject*>("embeddingModelEditDialog");
        QVERIFY(embeddingDialog);
        // Opened by name through the meta-object, as the test knows the dialog only as a QObject.
        QMetaObject::invokeMethod(embeddingDialog, "open");
        QQuickItem* embeddingSave = nullptr;
        QVERIFY(test::waitUntil([&] { return (embeddingSave = test::findItem(root, "saveEmbeddingButton")) && embeddingSave->isVisible(); }));
        QTRY_VERIFY(inside.contains(test::sceneRect(embeddingSave)));
        QVERIFY(window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/embedding_dialog_900x600_%1.png").arg(suffix)));
    }

    // A page declared as rows, drawn by the shared rows view: clicks and typing reach the
    // settings through the page.
    void settingsRows_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void settingsRows()
    {
        QFETCH(bool, dark);
        AppState& s = *m_state;
        // The test ends with retries off and a limit of 0, so the dark row needs these values set
        // again to start where the light one did.
        s.setAutoRetryEnabled(true);
        s.setAutoRetryCount(1);
        s.setSessionTokenLimit(1000000);
        SettingRow retries = SettingRow::stepper("chat", "autoRetryCount", "重试次数：", stateSetting(s, "autoRetryCount"),
                                                 1, 10, TextRule::committedInteger(1, 10));
        // The row stays in the page, and this condition decides whether it is shown. The reference
        // it captures is to the state owned by the test class, which outlives the page.
        retries.shownWhen = [&s] { return s.autoRetryEnabled(); };
        // Declared before the engine and so destroyed after it: the QML holds a plain pointer to
        // the page as long as the window lives.
        SettingsPage page(s, {
            SettingRow::toggle("chat", "autoRetryEnabled", "启用自动重试", stateSetting(s, "autoRetryEnabled")),
            retries,
            SettingRow::choice("chat", "contentRenderMode", "内容渲染模式", stateSetting(s, "contentRenderMode"),
                               enumChoices<ContentRenderMode>({"Markdown 解析模式", "原文模式", "Debug 模式"})),
            SettingRow::slider("audio", "cnSpeechRate", "中文播放速度", stateSetting(s, "cnSpeechRate"), 0.1, 2.0, 0.1, 1),
            SettingRow::field("chat", "sessionTokenLimit", "会话Token上限", stateSetting(s, "sessionTokenLimit"),
                              TextRule::signedInteger(0), "例如: 1000000"),
        });
        QByteArray qml = windowQml(dark);
        // The replaced text must match windowQml to the letter. If it does not, replace changes
        // nothing, the full settings view is loaded, and the wait for the slider below fails.
        qml.replace("SettingsView { objectName: \"settings\"; anchors.fill: parent }",
                    "SettingsRows { x: 30; y: 30; width: 600; page: samplePage }");
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        // Must come before loadData, because the bindings to samplePage are evaluated while the
        // document loads.
        engine.rootContext()->setContextProperty("samplePage", &page);
        engine.loadData(qml);
        // value(0) gives null for an empty list, so QML that fails to load ends at the next check
        // and not in a crash.
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem* root = window->contentItem();

        QQuickItem* rate = nullptr;
        QVERIFY(test::waitUntil([&] { return (rate = test::findItem(root, "settingSlider_cnSpeechRate")) != nullptr; }));
        // The test does not set the speech rate or the render mode, so these two checks compare
        // the rows with the values the state starts with.
        QCOMPARE(rate->property("value").toDouble(), 0.5);
        QCOMPARE(test::findItem(root, "settingChoice_contentRenderMode")->property("currentText").toString(),
                 "Markdown 解析模式");
        QVERIFY(test::findItem(root, "settingRow_autoRetryCount")->isVisible());

        // Typing into the limit field sets the limit at each number.
        QQuickItem* limit = test::findItem(root, "settingField_sessionTokenLimit");
        QCOMPARE(limit->property("text").toString(), "1000000");
        QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(limit).center());
        QTRY_VERIFY(limit->hasActiveFocus());
        QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
        // The limit is the lower bound of 0 while the field keeps "-5" as typed: the setting is
        // held in range without rewriting the text under the user's cursor.
        for (const char c : {'-', '5'})
            QTest::keyClick(window, c);
        QTRY_COMPARE(s.sessionTokenLimit(), qint64(0));
        QCOMPARE(limit->property("text").toString(), "-5");

        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        QVERIFY(window->grabWindow().save(
            QStringLiteral(TEGU_BINARY_DIR "/screenshots/settings_rows_%1.png").arg(dark ? "dark" : "light")));

        // The switch off: the retry count's row goes, the count stays.
        QQuickItem* retry = test::findItem(root, "settingSwitch_autoRetryEnabled");
        QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(retry).center());
        // The state is waited for first and the row second, so a failure tells whether the click
        // or the page's update was at fault.
        QTRY_VERIFY(!s.autoRetryEnabled());
        QTRY_VERIFY(!test::findItem(root, "settingRow_autoRetryCount")->isVisible());
        QCOMPARE(s.autoRetryCount(), qint64(1));
    }
};

// Provides the program's entry point. The include after it is needed because a class with Q_OBJECT
// is defined in a .cpp file, so its generated code has to be compiled along with it.
TEGU_TEST_GUI_MAIN(TestSettingsWindow)
#include "test_settings_window.moc"
