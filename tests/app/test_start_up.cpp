// The start-up sequence: its order, the gateway step with its switch-off-and-save rule
// (through a fake gateway service), and the self-update's backup and staging folder gone before
// the scheduler starts.
#include "common/qt_warnings.h"
#include "common/test_main.h"

#include "app/start_up_sequence.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/json_codec.h"
#include "state/service_registry.h"
#include "updater/install_locator.h"

#include <QDir>
#include <QFile>
#include <memory>

using namespace tegu;

namespace {

// Records every start; answers with the error set for a gateway title, if any.
class FakeGatewayService : public GatewayServiceInterface {
public:
    // Not owned; left null, no journal is kept, so a test that only counts successful starts need
    // not set it.
    QStringList *journal = nullptr;
    // Keyed by gateway title, not id: while a title is listed, each start of a gateway with that
    // title is refused with this error.
    QMap<QString, ErrorInfo> failures;
    std::function<void(const ModelGateway&)> duringStart;
    // Holds successful starts only, whereas the journal also notes refused ones.
    QList<QPair<QUuid, QUuid>> started; // gateway id, model id

    // The order matters: the attempt is journalled first, then duringStart may change the state,
    // and only then is the refusal looked up. A test can thus alter the gateways while a start
    // that will fail is still under way.
    VoidResult<ErrorInfo> startServer(const ModelGateway& gateway, const AIModel& model) override
    {
        if (journal)
            journal->append(QStringLiteral("gateway:") + gateway.title);
        if (duringStart)
            duringStart(gateway);
        if (failures.contains(gateway.title))
            return makeErr(failures.value(gateway.title));
        started.append({gateway.id, model.id});
        return Unit{};
    }
    void stopServer(const QUuid&) override {}
};

// Each call makes a fresh id, so two models of the same name are still different models to a
// gateway, which refers to its model by id.
AIModel model(const QString& name)
{
    AIModel m;
    m.id = QUuid::createUuid();
    m.name = name;
    m.model = name;
    return m;
}

// All gateways share one port, which is harmless here because the fake service opens no socket.
ModelGateway gateway(const QString& title, const QUuid& modelId, bool enabled)
{
    ModelGateway g;
    g.id = QUuid::createUuid();
    g.title = title;
    g.port = 18080;
    g.modelId = modelId;
    g.isEnabled = enabled;
    return g;
}

// Members are destroyed in reverse order: the state goes before the store it was built on, and the
// store before the temporary folder that holds its file. Keep the declarations in this order.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppState> state;
    FakeGatewayService service;
    explicit Fixture(bool wireGateway = true)
    {
        store = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.sqlite3")));
        state = std::make_unique<AppState>(*store);
        // The registry holds a plain global pointer, so without wiring it is set to null
        // explicitly rather than left at whatever it was.
        ServiceRegistry::gateway = wireGateway ? &service : nullptr;
    }
    // Runs before the members are destroyed, so the registry never points at a service that is
    // gone, even when a failed check leaves the test early.
    ~Fixture() { ServiceRegistry::gateway = nullptr; }
    // The gateways as the store holds them.
    QList<ModelGateway> storedGateways() const
    {
        // Reads the store directly instead of asking AppState, so it shows what was saved, not
        // what is in memory. Callers flush the store first. A missing key gives an empty list,
        // which the callers' size check catches.
        const auto data = store->data(QStringLiteral("modelGateways"));
        if (!data)
            return {};
        QList<ModelGateway> out;
        for (const QJsonValue& v : QJsonDocument::fromJson(*data).array())
            out.append(ModelGateway::fromJson(v).value());
        return out;
    }
};

// root/TEGU, installed, and the marked backup and a staging folder a self-update left beside it.
InstallLocation installWithBackup(const QString& root)
{
    const QString install = QDir(root).filePath(QStringLiteral("TEGU"));
    const QString staged = QDir(root).filePath(QStringLiteral(".TEGU.update-Ab12Cd/TEGU"));
    // All three folders get an empty bin/tegu. If a step fails, a default-constructed location is
    // returned, and the caller checks canSelfUpdate() before relying on it.
    for (const QString& folder : {install, install + QStringLiteral(".back"), staged}) {
        if (!QDir().mkpath(folder + QStringLiteral("/bin")))
            return {};
        QFile exe(folder + QStringLiteral("/bin/tegu"));
        if (!exe.open(QIODevice::WriteOnly))
            return {};
    }
    // The marker lies at the top of the backup folder, not in bin, and only the backup gets one.
    QFile marker(install + QStringLiteral(".back/") + QString::fromLatin1(kBackupMarkerName));
    if (!marker.open(QIODevice::WriteOnly))
        return {};
    return locateInstall(install + QStringLiteral("/bin/tegu"), {});
}

} // namespace

// The first two tests run the whole sequence through startUpOnAppear(), which leaves the gateways
// to the event loop; the others call the static gateway step, whose results can be checked as soon
// as it returns.
class TestStartUp : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void stepsRunInOrder()
    {
        Fixture f;
        QTemporaryDir root;
        const InstallLocation install = installWithBackup(root.path());
        QVERIFY(install.canSelfUpdate());
        const QString backup = install.backupPath();
        const QString staging = root.filePath(QStringLiteral(".TEGU.update-Ab12Cd"));
        // Both folders must exist beforehand, or the scheduler's entry below would prove nothing
        // about their removal.
        QVERIFY(QFileInfo::exists(backup));
        QVERIFY(QFileInfo::exists(staging));
        const AIModel m = model(QStringLiteral("m"));
        f.state->setModels({m});
        f.state->setModelGateways({gateway(QStringLiteral("A"), m.id, true), gateway(QStringLiteral("B"), m.id, true)});

        QStringList journal;
        FakeGatewayService& service = f.service;
        service.journal = &journal;
        StartUpServices services;
        // Looks at the disk at the moment the scheduler starts and puts the finding into the
        // journal entry itself, so a wrong order shows up in the journal comparison. If both
        // folders were left, the entry would name the backup only.
        services.startActionScheduler = [&](AppState& s) {
            // A failed QCOMPARE returns from this lambda only, not from the test; the entry is
            // then missing and the journal comparison fails too.
            QCOMPARE(&s, f.state.get());
            journal.append(QFileInfo::exists(backup)    ? QStringLiteral("scheduler, backup still there")
                           : QFileInfo::exists(staging) ? QStringLiteral("scheduler, staging still there")
                                                        : QStringLiteral("scheduler"));
        };
        services.autoCheckForUpdates = [&](AppState& s) {
            QCOMPARE(&s, f.state.get());
            journal.append(QStringLiteral("update check"));
        };
        services.trackUV = [&] { journal.append(QStringLiteral("usage ping")); };

        StartUpSequence sequence(*f.state, services, install);
        sequence.startUpOnAppear();
        // The gateways wait until the handler has returned.
        QCOMPARE(journal, (QStringList{QStringLiteral("scheduler"), QStringLiteral("update check"),
                                       QStringLiteral("usage ping")}));
        // Runs the event loop until the deferred starts are in: three entries from the services
        // plus two gateways make 5.
        QTRY_COMPARE(journal.size(), 5);
        QCOMPARE(journal.mid(3), (QStringList{QStringLiteral("gateway:A"), QStringLiteral("gateway:B")}));
        QCOMPARE(service.started.size(), 2);
        QCOMPARE(service.started[0].second, m.id);
    }

    void absentServicesAreSkipped()
    {
        Fixture f;
        const AIModel m = model(QStringLiteral("m"));
        f.state->setModels({m});
        f.state->setModelGateways({gateway(QStringLiteral("A"), m.id, true)});
        // No service callback is set and the install location is empty; the gateway being started
        // afterwards shows that the sequence got past the gaps.
        StartUpSequence sequence(*f.state, StartUpServices{}, InstallLocation{});
        sequence.startUpOnAppear();
        QTRY_COMPARE(f.service.started.size(), 1);
    }

    // The rows fail at different places. With a deleted model the fake has no failure listed, so
    // the error comes from the start-up code; in the other row the expected line repeats the error
    // the fake is given.
    void failedGatewayIsSwitchedOffAndSaved_data()
    {
        QTest::addColumn<bool>("modelMissing");
        QTest::addColumn<QString>("expectedLine");
        QTest::newRow("deleted model") << true
                                       << QStringLiteral("[ModelGateway] Failed to start gateway 'first': Error "
                                                         "Domain=ModelGateway Code=2 \"找不到指定的模型\"");
        QTest::newRow("service refuses") << false
                                         << QStringLiteral("[ModelGateway] Failed to start gateway 'first': Error "
                                                           "Domain=ModelGateway Code=1 \"服务器已在运行\"");
    }
    void failedGatewayIsSwitchedOffAndSaved()
    {
        QFETCH(bool, modelMissing);
        QFETCH(QString, expectedLine);
        Fixture f;
        const AIModel kept = model(QStringLiteral("kept"));
        f.state->setModels({kept});
        // A random id matches no model in the state, which stands for a gateway whose model was
        // deleted.
        const ModelGateway first = gateway(QStringLiteral("first"), modelMissing ? QUuid::createUuid() : kept.id, true);
        const ModelGateway second = gateway(QStringLiteral("second"), kept.id, true);
        const ModelGateway off = gateway(QStringLiteral("off"), kept.id, false);
        f.state->setModelGateways({first, second, off});
        // Saves the first gateway as enabled, so the switched-off flag found in the store later
        // can only come from the gateway step's own save.
        f.state->saveData();

        FakeGatewayService& service = f.service;
        if (!modelMissing)
            service.failures.insert(QStringLiteral("first"),
                                    ErrorInfo{QStringLiteral("ModelGateway"), 1, QStringLiteral("服务器已在运行")});
        LogCapture log;
        StartUpSequence::startEnabledModelGateways(*f.state);

        QVERIFY2(log.contains(expectedLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
        // Only the second one runs; the switched-off one is neither started nor changed.
        QCOMPARE(service.started.size(), 1);
        QCOMPARE(service.started[0].first, second.id);
        const QList<ModelGateway> now = f.state->modelGateways();
        QCOMPARE(now.size(), 3);
        QVERIFY(!now[0].isEnabled);
        QVERIFY(now[1].isEnabled);
        // Compares the whole gateway, not just its flag.
        QCOMPARE(now[2], off);
        // Saved: the store holds the switched-off flag.
        f.store->flush();
        const QList<ModelGateway> stored = f.storedGateways();
        QCOMPARE(stored.size(), 3);
        QVERIFY(!stored[0].isEnabled);
        QVERIFY(stored[1].isEnabled);
    }

    void gatewayRemovedBeforeItsFailureChangesNothing()
    {
        Fixture f;
        const AIModel m = model(QStringLiteral("m"));
        f.state->setModels({m});
        const ModelGateway gone = gateway(QStringLiteral("gone"), m.id, true);
        const ModelGateway other = gateway(QStringLiteral("other"), m.id, false);
        f.state->setModelGateways({gone, other});
        f.state->saveData();
        f.store->flush();
        // The stored bytes still include the gateway about to be removed. Had the failure led to a
        // save, the store would hold only the other one and the comparison at the end would
        // differ.
        const QByteArray storedBefore = f.store->data(QStringLiteral("modelGateways")).value_or(QByteArray());

        FakeGatewayService& service = f.service;
        service.failures.insert(QStringLiteral("gone"), ErrorInfo{QStringLiteral("ModelGateway"), 9, QStringLiteral("x")});
        // The user deletes the gateway while it starts (no save of its own).
        service.duringStart = [&](const ModelGateway&) { f.state->setModelGateways({other}); };
        LogCapture log;
        StartUpSequence::startEnabledModelGateways(*f.state);

        QVERIFY(log.contains(QStringLiteral("[ModelGateway] Failed to start gateway 'gone': ")));
        QCOMPARE(f.state->modelGateways(), QList<ModelGateway>{other});
        f.store->flush();
        QCOMPARE(f.store->data(QStringLiteral("modelGateways")).value_or(QByteArray()), storedBefore);
    }

    void noGatewayServiceStartsAndChangesNothing()
    {
        // The fixture's service exists but is not registered, so the gateway step finds a null
        // pointer.
        Fixture f(false);
        const AIModel m = model(QStringLiteral("m"));
        f.state->setModels({m});
        const ModelGateway g = gateway(QStringLiteral("g"), m.id, true);
        f.state->setModelGateways({g});
        LogCapture log;
        StartUpSequence::startEnabledModelGateways(*f.state);
        // A missing service is not a gateway's failure: the gateway stays enabled, and the log has
        // the line about the service instead of one per gateway.
        QCOMPARE(f.state->modelGateways(), QList<ModelGateway>{g});
        QVERIFY(!log.contains(QStringLiteral("Failed to start gateway")));
        QVERIFY(log.contains(QStringLiteral("[ModelGateway] Gateway service unavailable")));
    }

    void noGatewaysEndsAtOnce()
    {
        // The service is wired here, so the empty log also shows that nothing is reported when
        // there is nothing to start.
        Fixture f;
        QStringList journal;
        f.service.journal = &journal;
        LogCapture log;
        StartUpSequence::startEnabledModelGateways(*f.state);
        QVERIFY(journal.isEmpty());
        QVERIFY(log.lines().isEmpty());
    }
};

TEGU_TEST_MAIN(TestStartUp)
#include "test_start_up.moc"
