// The gateway form and the gateways page without a window: the port as typed, when saving is
// allowed, add and edit, the cards' texts, the running mark, delete, copy and a switch-on
// whose start fails.

#include "common/test_main.h"
#include "gateway/gateway_service.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/service_registry.h"
#include "views/settings/model_gateways_settings_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;

// Drives the settings page and its form through their C++ interface and compares three readings of
// the same gateways: the form's getters, the row maps behind the cards, and the JSON in the store.
// init builds a fresh chain of store, state, service and page, in that order, because the later
// objects are given the earlier ones. Cases create gateways with fillAndSave and then act on the
// page by id text. Starting a server reports back later through the event loop, so those cases
// poll the card instead of reading it once.
class TestGatewaySettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Raised before each store is opened, so every run of init gets a file of its own (s1, s2,
    // ...) and sees no gateway saved by an earlier case or row.
    int m_count = 0;
    // Declared in order of dependence: members are destroyed in reverse, so the page goes before
    // the service and state it was given, and the state before its store.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<GatewayService> m_service;
    std::unique_ptr<ModelGatewaysSettingsPage> m_page;
    QUuid m_modelId;

    GatewayForm& form() { return *m_page->form(); }
    QVariantMap card(int row) { return m_page->gateways()->row(row); }
    // The gateways as the store holds them.
    QList<ModelGateway> stored()
    {
        // Decodes the raw bytes under the key instead of asking AppState, so a match proves that
        // the change reached the store. A missing key parses as an empty array and gives an empty
        // list.
        QList<ModelGateway> out;
        const QByteArray data = m_store->data(QStringLiteral("modelGateways")).value_or(QByteArray());
        for (const QJsonValue& v : QJsonDocument::fromJson(data).array())
            out.append(ModelGateway::fromJson(v).value());
        return out;
    }
    // Model index 1 is the model from init, as index 0 is the prompt to choose one. A failed
    // QVERIFY returns from this helper alone: the save is skipped, the failure is recorded, and
    // the calling case goes on.
    void fillAndSave(const QString& title, const QString& port, int outputType)
    {
        form().openAdd();
        form().setTitle(title);
        form().setPort(port);
        form().setOutputTypeIndex(outputType);
        form().setModelIndex(1);
        QVERIFY(form().isFormValid());
        form().save();
    }

private slots:
    void init()
    {
        // Taken down from the page backwards before m_store is replaced, since the assignment
        // below destroys the old store that the state was built on.
        m_page.reset();
        m_service.reset();
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_state->addModel("本地模型", "http://127.0.0.1:1/v1/chat/completions", AIModel::ModelType::openai, "m", "",
                          {"text"}, {"text"}, "", true, false, std::nullopt, "", true);
        m_modelId = m_state->models().first().id;
        m_service = std::make_unique<GatewayService>();
        ServiceRegistry::gateway = m_service.get();
        m_page = std::make_unique<ModelGatewaysSettingsPage>(*m_state, m_service.get());
    }
    // Runs after every row, failed ones too, so the global no longer points at the service when
    // the next init destroys it.
    void cleanup() { ServiceRegistry::gateway = nullptr; }

    void filterPort_data()
    {
        // Port 8080 is in the field when a row types. For 0, 70000 and 80801 a kept 8080 therefore
        // means the entry was turned down, while 80a80 becomes 8080 by losing its letter.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<bool>("valid");
        QTest::newRow("letters between digits") << "80a80" << "8080" << true;
        QTest::newRow("zero") << "0" << "8080" << true;
        QTest::newRow("above the range") << "70000" << "8080" << true;
        QTest::newRow("a digit appended to 8080") << "80801" << "8080" << true;
        QTest::newRow("highest port") << "65535" << "65535" << true;
        // Nothing is left once the letters go, and the empty text is taken, so the field can be
        // cleared; only the validity check refuses it.
        QTest::newRow("letters only") << "abc" << "" << false;
        // Too large for a signed 64-bit number. Unlike 70000 it stays in the field as typed, and
        // isValidPort has to refuse it.
        QTest::newRow("twenty digits pasted") << "12345678901234567890" << "12345678901234567890" << false;
        QTest::newRow("Arabic-Indic digits") << "٨٠٨٠" << "٨٠٨٠" << false;
        QTest::newRow("superscript digit") << "8²" << "8²" << false;
    }
    void filterPort()
    {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        QFETCH(bool, valid);
        form().setPort(typed);
        QCOMPARE(form().port(), kept);
        QCOMPARE(GatewayForm::isValidPort(form().port()), valid);
        // A title and a model are set so that the port alone decides whether the form is valid.
        form().setTitle(QStringLiteral(" "));
        form().setModelIndex(1);
        QCOMPARE(form().isFormValid(), valid);
    }

    // Adds one requirement at a time, then takes the port away again. A title of one space is
    // enough, so titles are not trimmed for this check.
    void formNeedsTitlePortAndModel()
    {
        QCOMPARE(form().port(), QStringLiteral("8080"));
        QCOMPARE(form().modelEntries(), (QStringList{QStringLiteral("请选择模型"), QStringLiteral("本地模型")}));
        QVERIFY(!form().isFormValid());
        form().setTitle(QStringLiteral(" "));
        QVERIFY(!form().isFormValid());
        form().setModelIndex(1);
        QVERIFY(form().isFormValid());
        form().setPort(QString());
        QVERIFY(!form().isFormValid());
    }

    void addThenEdit()
    {
        QSignalSpy showing(&form(), &GatewayForm::showingChanged);
        fillAndSave(QStringLiteral("甲"), QStringLiteral("65535"), 1);
        QVERIFY(!form().showing());
        // One signal for opening and one for closing; filling the fields in between raises none.
        QCOMPARE(showing.size(), 2);
        QList<ModelGateway> saved = stored();
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved[0].title, QStringLiteral("甲"));
        QCOMPARE(saved[0].port, 65535);
        QCOMPARE(saved[0].outputType, ModelGateway::OutputType::anthropic);
        QVERIFY(!saved[0].isEnabled);
        // The form is back at its start values.
        QCOMPARE(form().title(), QString());
        QCOMPARE(form().port(), QStringLiteral("8080"));
        QCOMPARE(form().modelIndex(), 0);

        const QVariantMap first = card(0);
        QCOMPARE(first.value("details").toString(), QStringLiteral("端口: 65535 • 类型: Anthropic • 模型: 本地模型"));
        // The path follows the output type: index 1 gives /v1/messages, and index 0, used for the
        // second gateway, gives /v1/chat/completions.
        QCOMPARE(first.value("apiAddress").toString(), QStringLiteral("http://127.0.0.1:65535/v1/messages"));
        QVERIFY(!first.value("isRunning").toBool());

        fillAndSave(QStringLiteral("乙"), QStringLiteral("8081"), 0);
        QCOMPARE(card(1).value("apiAddress").toString(), QStringLiteral("http://127.0.0.1:8081/v1/chat/completions"));

        // Edit keeps the id, the place and the switch; a cancel afterwards shows the start values.
        const QUuid id = stored()[0].id;
        m_page->editGateway(id.toString());
        QVERIFY(form().showing());
        QVERIFY(form().isEditing());
        QCOMPARE(form().port(), QStringLiteral("65535"));
        QCOMPARE(form().outputTypeIndex(), 1);
        form().setTitle(QStringLiteral("丙"));
        form().save();
        saved = stored();
        QCOMPARE(saved.size(), 2);
        QCOMPARE(saved[0].id, id);
        QCOMPARE(saved[0].title, QStringLiteral("丙"));
        m_page->editGateway(id.toString());
        form().cancel();
        form().openAdd();
        QVERIFY(!form().isEditing());
        QCOMPARE(form().title(), QString());

        // A deleted model: "未知模型", and the edit still counts it as chosen.
        m_state->setModels({});
        QCOMPARE(card(0).value("details").toString(), QStringLiteral("端口: 65535 • 类型: Anthropic • 模型: 未知模型"));
        m_page->editGateway(id.toString());
        // -1 means the chosen model is no longer in the list, which differs from 0, where nothing
        // was chosen. That difference keeps the form valid here.
        QCOMPARE(form().modelIndex(), -1);
        QVERIFY(form().isFormValid());
    }

    void switchRunsTheServerAndTheMarkFollows()
    {
        // Port 1 is a placeholder, replaced through the state before the gateway is switched on.
        fillAndSave(QStringLiteral("甲"), QStringLiteral("1"), 0);
        // A free port for the gateway, chosen by the system.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        ModelGateway gateway = stored()[0];
        gateway.port = probe.serverPort();
        // The probe has to let go of the port before the gateway can listen on it.
        probe.close();
        m_state->updateModelGateway(gateway);

        QSignalSpy changed(m_page.get(), &ModelGatewaysSettingsPage::gatewaysChanged);
        m_page->toggleGateway(gateway.id.toString());
        QVERIFY(card(0).value("isEnabled").toBool());
        // The switch shows at once, but the running mark waits for the server's report, hence the
        // polling.
        QTRY_VERIFY_WITH_TIMEOUT(card(0).value("isRunning").toBool(), 30000);
        QVERIFY(m_service->isRunning(gateway.id));
        QVERIFY(changed.size() >= 2);

        m_page->toggleGateway(gateway.id.toString());
        QVERIFY(!m_service->isRunning(gateway.id));
        QVERIFY(!card(0).value("isRunning").toBool());
        QVERIFY(!stored()[0].isEnabled);
    }

    void switchOnATakenPortGoesBackOff()
    {
        // Keeps listening until the case ends, so the gateway cannot bind this port.
        QTcpServer otherProgram;
        QVERIFY(otherProgram.listen(QHostAddress::LocalHost, 0));
        fillAndSave(QStringLiteral("甲"), QString::number(otherProgram.serverPort()), 0);
        const QUuid id = stored()[0].id;
        m_page->toggleGateway(id.toString());
        QVERIFY(card(0).value("isEnabled").toBool());
        // The switch goes on first and falls back when the failed start is reported.
        QTRY_VERIFY_WITH_TIMEOUT(!card(0).value("isEnabled").toBool(), 30000);
        QVERIFY(!m_service->isRunning(id));
        QVERIFY(!stored()[0].isEnabled);
    }

    void deleteAndCopy()
    {
        fillAndSave(QStringLiteral("甲"), QStringLiteral("9001"), 0);
        fillAndSave(QStringLiteral("乙"), QStringLiteral("9002"), 1);
        // Kept as an id because deleting row 0 moves this gateway up a row.
        const QString second = card(1).value("id").toString();
        QGuiApplication::clipboard()->setText(QStringLiteral("old"));
        m_page->copyAddress(second);
        m_page->copyAddress(second);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("http://127.0.0.1:9002/v1/messages"));

        m_page->deleteGateway(card(0).value("id").toString());
        QCOMPARE(m_page->gateways()->count(), 1);
        QCOMPARE(stored().size(), 1);
        QCOMPARE(stored()[0].title, QStringLiteral("乙"));
        m_page->deleteGateway(second);
        QVERIFY(!m_page->hasGateways());
        QVERIFY(stored().isEmpty());
    }
};

TEGU_TEST_GUI_MAIN(TestGatewaySettings)
#include "test_gateway_settings.moc"
