// The state object's configuration operations: models and local agents, the embedding
// model, actions, search engines, tools, website connections, the proxy, model gateways
// and usage statistics. Saves are counted by the state's own counter; every change is
// read back by a second state object on the same store file.

#include "common/test_main.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/json_codec.h"
#include "state/service_registry.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;


namespace {

// Records what the state asks of the agent service.
class FakeACPService : public ACPServiceInterface {
public:
    // Takes the address of the test's state pointer, not the state itself, because init() builds
    // this fake before any state exists and fresh() and reload() later swap the state underneath
    // it. stop() then reads whichever state is current.
    explicit FakeACPService(const AppState* const* state) : m_state(state) {}
    void stop(const QString& agentId) override
    {
        stopped.append(agentId);
        // Notes the save counter at the moment of the call, so a test can tell whether the stop
        // came before or after the save. With no state alive it notes -1, a value no real count
        // gives.
        savesAtStop.append(*m_state ? (*m_state)->saveCount() : -1);
    }
    QStringList stopped;
    QList<qint64> savesAtStop;

private:
    const AppState* const* m_state;
};

// Records what the state asks of the gateway service and answers as told.
class FakeGatewayService : public GatewayServiceInterface {
public:
    // The arguments are recorded before the answer is chosen, so a start that is told to fail
    // still shows up in started and startedModels. The two lists grow together and index i in both
    // belongs to the same call.
    VoidResult<ErrorInfo> startServer(const ModelGateway& gateway, const AIModel& model) override
    {
        started.append(gateway);
        startedModels.append(model);
        // failWith is not used up by a call: once set, each later start fails with the same error
        // until the test clears it or init() builds a new fake.
        if (failWith)
            return makeErr(*failWith);
        return Unit{};
    }
    void stopServer(const QUuid& gatewayId) override { stopped.append(gatewayId); }

    QList<ModelGateway> started;
    QList<AIModel> startedModels;
    QList<QUuid> stopped;
    std::optional<ErrorInfo> failWith;
};

// Builds a UTC time from milliseconds since the epoch, so at(1000) is one second after it and
// expected values do not shift with the time zone of the machine.
QDateTime at(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// Each call draws a new id, so two models with the same name are still different records. The
// other texts derive from the name: "chat" gives the model "chat-model" and the token "sk-chat".
// Fields not set here keep the defaults of the type.
AIModel makeModel(const QString& name, bool isDefault = false)
{
    AIModel m;
    m.id = QUuid::createUuid();
    m.name = name;
    m.address = QStringLiteral("https://models.example/v1/chat/completions");
    m.model = name + QStringLiteral("-model");
    m.token = QStringLiteral("sk-") + name;
    m.supports = {QStringLiteral("text")};
    m.outputs = {QStringLiteral("text")};
    m.isDefault = isDefault;
    return m;
}

// Collects every flagged model in list order instead of stopping at the first. Comparing the
// result with a one-element list therefore checks two things at once: that the right model is the
// default and that no second one is.
QStringList defaultNames(const QList<AIModel>& models)
{
    QStringList out;
    for (const AIModel& m : models)
        if (m.isDefault)
            out.append(m.name);
    return out;
}

// Returns a copy of the first element with this id, or nullopt. Being a copy, the result outlives
// the state object it came from, which matters because reload() destroys that object. Callers that
// dereference the result directly must know that the id is in the list.
template <typename T, typename Id>
std::optional<T> byId(const QList<T>& list, const Id& id)
{
    for (const T& e : list)
        if (e.id == id)
            return e;
    return std::nullopt;
}

// Fills the session with recognisable values, so a field lost or mixed up when it is copied into
// an action shows in a comparison. The ids are random, so two sessions from this helper never
// compare equal and expectations must be taken from the same object.
ChatSession makeSession(const QString& title)
{
    ChatSession s;
    s.id = QUuid::createUuid();
    s.title = title;
    s.acpSessionId = QStringLiteral("agent-session");
    s.systemPrompt = QStringLiteral("Be brief.");
    // One message of each of the four roles, with rising timestamps, so that a copy which filtered
    // out system or tool messages would be noticed.
    s.messages = {
        Message(QUuid::createUuid(), Message::MessageRole::system, QStringLiteral("sys"), std::nullopt, at(1000)),
        Message(QUuid::createUuid(), Message::MessageRole::user, QStringLiteral("hi"), std::nullopt, at(2000)),
        Message(QUuid::createUuid(), Message::MessageRole::assistant, QStringLiteral("hello"), std::nullopt, at(3000)),
        Message(QUuid::createUuid(), Message::MessageRole::tool, QStringLiteral("{}"), std::nullopt, at(4000)),
    };
    s.toolDepth = 3;
    s.selectedModelId = QUuid::createUuid();
    s.selectedToolIds = {QStringLiteral("web-search"), QStringLiteral("cmd-execute")};
    s.selectedMemoryLibraryIds = {QUuid::createUuid()};
    s.contextCount = 7;
    s.memorySimilarityThreshold = 0.42;
    s.maxMemoryCount = 9;
    s.temperature = 0.3;
    s.createdAt = at(500);
    s.authorizedToolTypes = {QStringLiteral("cmd-execute")};
    s.isPinned = true;
    s.isGroupChat = true;
    s.members = {ChatMember{QUuid::createUuid(), QStringLiteral("用户"), {}, 0.7, std::nullopt},
                 ChatMember{QUuid::createUuid(), QStringLiteral("Critic"), QStringLiteral("Object."), 0.2,
                            std::nullopt}};
    return s;
}

// A tool that is switched on but not on by default, so the row of updateTool_data() that reverses
// both flags really changes them. attrs stays unset here, which the rows about attributes count
// on.
Tool makeTool(const QString& id)
{
    Tool t;
    t.id = id;
    t.name = id;
    t.description = QStringLiteral("a tool");
    t.isEnabled = true;
    t.isDefaultEnabled = false;
    t.source = Tool::ToolSource::builtin();
    return t;
}

// The id doubles as the name. No token is set, so a caller that needs one adds it afterwards, as
// allEngines() does.
SearchEngine makeEngine(const QString& id, SearchEngine::EngineType type, bool enabled)
{
    SearchEngine e;
    e.id = id;
    e.name = id;
    e.isEnabled = enabled;
    e.engineType = type;
    return e;
}

// The default engines followed by two that are not among them: one with a token, and one whose id
// is a random upper-case UUID without braces. Because of that random id two calls give different
// lists, so a test must call this once and keep the result for its comparisons.
QList<SearchEngine> allEngines()
{
    QList<SearchEngine> list = SearchEngine::defaultEngines();
    SearchEngine tavily = makeEngine(QStringLiteral("tavily"), SearchEngine::EngineType::tavily, true);
    tavily.apiToken = QStringLiteral("tvly-secret");
    list.append(tavily);
    list.append(makeEngine(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                           SearchEngine::EngineType::exa, false));
    return list;
}

// Sets domain, path and both flags explicitly, so the equality check after connectWebsite() covers
// more than the name and the value.
QNetworkCookie cookie(const QByteArray& name, const QByteArray& value, const QString& domain)
{
    QNetworkCookie c(name, value);
    c.setDomain(domain);
    c.setPath(QStringLiteral("/"));
    c.setSecure(true);
    c.setHttpOnly(true);
    return c;
}

// Shared by the tests that expect a complete log line and by those that only look for the presence
// or absence of a failure, so both follow the same wording.
const QString kFailPrefix = QStringLiteral("[ModelGateway] Failed to start server: ");

} // namespace

// Qt Test runs each private slot as a test and takes the rows for a slot from the slot of the same
// name ending in _data. init() and cleanup() surround every single row, so rows share no state
// object, store or service fake. A test starts with fresh(), acts, and usually ends with reload().
class TestAppStateConfigOps : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Counts over the whole run and is not reset by init(). All tests share one temporary
    // directory, so starting again at 1 would reopen a file that an earlier test has filled.
    int m_files = 0;
    QString m_path;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    // A plain copy of the pointer held by m_state, whose address the agent fake keeps. It does not
    // follow m_state by itself: code that replaces or destroys the state has to update it too.
    const AppState* m_statePtr = nullptr;
    std::unique_ptr<FakeACPService> m_acp;
    std::unique_ptr<FakeGatewayService> m_gateway;

    // A state object on a new, empty store file.
    AppState& fresh()
    {
        // The state goes before the store, since it was constructed on a reference to that store.
        // The new pair is then built the other way round, store first.
        m_state.reset();
        m_store.reset();
        // The counter is raised before use, so the first file of a run is defaults1.sqlite3, the
        // next defaults2.sqlite3, and so on. m_path keeps the name because reload() opens the same
        // file again.
        m_path = m_dir.filePath(QStringLiteral("defaults%1.sqlite3").arg(++m_files));
        m_store = std::make_unique<UserDefaults>(m_path);
        m_state = std::make_unique<AppState>(*m_store);
        m_statePtr = m_state.get();
        return *m_state;
    }

    // Everything written so far, read back by a second state object on the same file.
    AppState& reload()
    {
        // Flushed while the old store is still open, so that what the first state saved is in the
        // file when the second store opens it.
        m_store->flush();
        // From here on the reference a test got from fresh() is dead. Tests therefore copy the
        // lists they want to compare before calling reload(), and afterwards use only the
        // reference it returns.
        m_state.reset();
        m_statePtr = nullptr;
        m_store.reset();
        m_store = std::make_unique<UserDefaults>(m_path);
        m_state = std::make_unique<AppState>(*m_store);
        m_statePtr = m_state.get();
        return *m_state;
    }

    // Reads the counter of the current state object. After reload() this is the counter of a new
    // object, so a value taken earlier is no basis for comparison and has to be taken again.
    qint64 saves() const { return m_state->saveCount(); }

    // The stored value of a key, decoded, without going through a state object.
    template <typename T>
    QList<T> storedList(const QString& key)
    {
        // Reads from the store that is currently open. A missing key and a value that cannot be
        // decoded both come back as an empty list, so an empty result alone does not tell which of
        // the two happened.
        const auto data = m_store->data(key);
        if (!data)
            return {};
        auto list = json::decodeList<T>(*data);
        return list.isOk() ? list.value() : QList<T>();
    }

private Q_SLOTS:
    // New fakes for every row, so the recorded calls start empty and failWith starts unset. No
    // state is created here: each test calls fresh() itself and can first change what is wired,
    // for example set a service pointer to null.
    void init()
    {
        m_acp = std::make_unique<FakeACPService>(&m_statePtr);
        m_gateway = std::make_unique<FakeGatewayService>();
        ServiceRegistry::acp = m_acp.get();
        ServiceRegistry::gateway = m_gateway.get();
    }

    void cleanup()
    {
        // The order matters: the state goes first, then the store it refers to, then the registry
        // entries, and the fakes last. While the state is being destroyed the services it may
        // reach still exist, and the registry is never left pointing at a deleted fake. This also
        // runs after a failed check, which leaves the test function early.
        m_state.reset();
        m_statePtr = nullptr;
        m_store.reset();
        ServiceRegistry::acp = nullptr;
        ServiceRegistry::gateway = nullptr;
        m_acp.reset();
        m_gateway.reset();
    }

    // --- chat models ---------------------------------------------------------------------------

    void addModelKeepsOneDefault_data()
    {
        // Each entry stands for one stored model, named m0, m1 and so on by position; the value is
        // its default flag.
        QTest::addColumn<QList<bool>>("storedDefaults");
        QTest::addColumn<bool>("isDefault");
        QTest::addColumn<QStringList>("expectedDefaults");
        // The start already breaks the rule of one default, with m0 and m2 both flagged. Adding a
        // default has to clear all earlier flags, not just the first it meets.
        QTest::newRow("new default over two stored defaults") << QList<bool>{true, false, true} << true
                                                              << QStringList{QStringLiteral("new")};
        QTest::newRow("non-default leaves the default") << QList<bool>{false, true} << false
                                                        << QStringList{QStringLiteral("m1")};
        // A first model that is not marked as default is not promoted, so the list can have no
        // default at all.
        QTest::newRow("non-default into an empty list") << QList<bool>{} << false << QStringList{};
    }

    void addModelKeepsOneDefault()
    {
        QFETCH(QList<bool>, storedDefaults);
        QFETCH(bool, isDefault);
        QFETCH(QStringList, expectedDefaults);
        AppState& s = fresh();
        QList<AIModel> models;
        for (qsizetype i = 0; i < storedDefaults.size(); ++i)
            models.append(makeModel(QStringLiteral("m%1").arg(i), storedDefaults.at(i)));
        s.setModels(models);
        QSignalSpy changed(&s, &AppState::modelsChanged);
        // Taken after the setup, so the saves made while storing the starting list are not counted
        // against the call under test.
        const qint64 before = saves();

        s.addModel(QStringLiteral("new"), QStringLiteral("https://a.example/v1"), AIModel::ModelType::openai,
                   QStringLiteral("gpt"), QStringLiteral("sk-new"), {QStringLiteral("text")},
                   {QStringLiteral("text")}, {}, true, false, std::nullopt, {}, isDefault);

        // Clearing the old flags and appending the new model must arrive as one change: one save
        // and one signal, even when several stored models were touched.
        QCOMPARE(saves(), before + 1);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(s.models().size(), storedDefaults.size() + 1);
        QCOMPARE(s.models().last().name, QStringLiteral("new"));
        QCOMPARE(defaultNames(s.models()), expectedDefaults);
        // reload() comes last because s must not be used once it has been called.
        QCOMPARE(defaultNames(reload().models()), expectedDefaults);
    }

    // Every given field is stored as given, nothing validated, and survives a reload.
    void addModelStoresEveryField()
    {
        AppState& s = fresh();
        // Uses values that differ between neighbouring parameters, such as two inputs against one
        // output, or tool calls off against reasoning on, so that swapped arguments would show
        // below.
        s.addModel(QStringLiteral("Async"), QStringLiteral("https://tasks.example/submit"),
                   AIModel::ModelType::asyncTask, QStringLiteral("video-1"), QStringLiteral("tok"),
                   {QStringLiteral("text"), QStringLiteral("image")}, {QStringLiteral("video")},
                   QStringLiteral("{\"n\":1}"), false, true, qint64(128000), QStringLiteral("https://tasks.example/{id}"),
                   false);
        // Empty texts and empty lists are accepted too. The same call is made twice, so the two
        // models can differ in their ids only.
        s.addModel(QString(), QString(), AIModel::ModelType::custom, QString(), QString(), {}, {}, QString(), true,
                   false, std::nullopt, QString(), false);
        s.addModel(QString(), QString(), AIModel::ModelType::custom, QString(), QString(), {}, {}, QString(), true,
                   false, std::nullopt, QString(), false);
        QCOMPARE(s.models().size(), 3);
        const AIModel m = s.models().first();
        QCOMPARE(m.type, AIModel::ModelType::asyncTask);
        QCOMPARE(m.supports, (QStringList{QStringLiteral("text"), QStringLiteral("image")}));
        QCOMPARE(m.outputs, QStringList{QStringLiteral("video")});
        QCOMPARE(m.extraParams, QStringLiteral("{\"n\":1}"));
        QVERIFY(!m.tool_call);
        QVERIFY(m.reasoning);
        QCOMPARE(m.contextLength, std::optional<qint64>(128000));
        QCOMPARE(m.taskStatusApi, QStringLiteral("https://tasks.example/{id}"));
        QVERIFY(!m.id.isNull());
        QVERIFY(s.models().at(1).id != s.models().at(2).id);
        // Copied before the reload, because the list behind s disappears with the old state
        // object. The comparison then covers the complete records, generated ids included.
        const QList<AIModel> before = s.models();
        QCOMPARE(reload().models(), before);
    }

    void updateModel_data()
    {
        // An index into the three stored models m0, m1 and m2, of which m0 is the default at the
        // start.
        QTest::addColumn<int>("target"); // -1: an id no model has
        QTest::addColumn<bool>("isDefault");
        QTest::addColumn<QStringList>("expectedDefaults");
        QTest::addColumn<bool>("saved");
        // m2 is saved with its flag set, so m0 must lose its own: the update keeps the rule of one
        // default in the same way as adding does.
        QTest::newRow("becomes the only default") << 2 << true << QStringList{QStringLiteral("m2")} << true;
        // Taking the flag from the only default leaves none; no other model moves up.
        QTest::newRow("default loses its flag") << 0 << false << QStringList{} << true;
        QTest::newRow("other model edited") << 1 << false << QStringList{QStringLiteral("m0")} << true;
        // The unknown model carries a set flag on purpose. If the old defaults were cleared before
        // the id had been found, m0 would lose its flag here although nothing was updated.
        QTest::newRow("unknown id") << -1 << true << QStringList{QStringLiteral("m0")} << false;
    }

    void updateModel()
    {
        QFETCH(int, target);
        QFETCH(bool, isDefault);
        QFETCH(QStringList, expectedDefaults);
        QFETCH(bool, saved);
        AppState& s = fresh();
        s.setModels({makeModel(QStringLiteral("m0"), true), makeModel(QStringLiteral("m1")),
                     makeModel(QStringLiteral("m2"))});
        const QList<AIModel> before = s.models();
        // Starting from a copy keeps the id, which is what the update is matched by. For target -1
        // makeModel() draws a random id that no stored model has.
        AIModel edited = target >= 0 ? before.at(target) : makeModel(QStringLiteral("x"));
        // Address and context length change in every row, so the check is on a replaced record and
        // not just on a moved flag.
        edited.address = QStringLiteral("https://edited.example/v1");
        edited.contextLength = 4096;
        edited.isDefault = isDefault;
        const qint64 savesBefore = saves();

        s.updateModel(edited);

        QCOMPARE(saves(), savesBefore + (saved ? 1 : 0));
        if (!saved) {
            QCOMPARE(s.models(), before);
            return;
        }
        QCOMPARE(s.models().size(), 3);
        // Looked up by the old index, so this also shows that the edited model keeps its place in
        // the list.
        QCOMPARE(s.models().at(target), edited);
        QCOMPARE(defaultNames(s.models()), expectedDefaults);
        // The lookup gives an empty optional when no model is flagged, and only the other branch
        // may dereference it.
        if (expectedDefaults.isEmpty())
            QVERIFY(!s.defaultModel());
        else
            QCOMPARE(s.defaultModel()->name, expectedDefaults.first());
        QCOMPARE(reload().models().at(target), edited);
    }

    void setDefaultModel()
    {
        AppState& s = fresh();
        // Starts from two flagged models, a and b, so choosing c has to clear more than one flag:
        // a, b and c go from on, on, off to off, off, on.
        s.setModels({makeModel(QStringLiteral("a"), true), makeModel(QStringLiteral("b"), true),
                     makeModel(QStringLiteral("c"))});
        // With several stored defaults the first counts.
        QCOMPARE(s.defaultModel()->name, QStringLiteral("a"));

        qint64 before = saves();
        s.setDefaultModel(s.models().at(2).id);
        QCOMPARE(saves(), before + 1);
        QCOMPARE(defaultNames(s.models()), QStringList{QStringLiteral("c")});
        QCOMPARE(s.defaultModel()->id, s.models().at(2).id);

        // An unknown id clears every default, and still saves.
        before = saves();
        s.setDefaultModel(QUuid::createUuid());
        QCOMPARE(saves(), before + 1);
        QVERIFY(defaultNames(s.models()).isEmpty());
        QVERIFY(!s.defaultModel());
        // The absence of a default has to be stored as well; a load that picked some model as a
        // substitute would fail here.
        QVERIFY(!reload().defaultModel());
    }

    void deleteModel_data()
    {
        // Both numbers are indexes into the models a, b and c and are turned into ids before the
        // deletion, since the indexes shift once a model is gone.
        QTest::addColumn<int>("target"); // -1: an id no model has
        QTest::addColumn<int>("selected"); // -1: none selected
        QTest::addColumn<QStringList>("expectedNames");
        QTest::addColumn<bool>("selectionKept");
        // Deleting b while b is selected clears the selection; it does not jump to a neighbour.
        QTest::newRow("selected model") << 1 << 1 << QStringList{QStringLiteral("a"), QStringLiteral("c")} << false;
        // Here a is deleted while c is selected. c moves from index 2 to index 1, yet the
        // selection survives because it is held as an id.
        QTest::newRow("other model") << 0 << 2 << QStringList{QStringLiteral("b"), QStringLiteral("c")} << true;
        // An unknown id leaves the list alone but still counts one save, unlike updateModel(),
        // which saves nothing for an id it does not find.
        QTest::newRow("unknown id still saves")
            << -1 << 0 << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")} << true;
    }

    void deleteModel()
    {
        QFETCH(int, target);
        QFETCH(int, selected);
        QFETCH(QStringList, expectedNames);
        QFETCH(bool, selectionKept);
        AppState& s = fresh();
        s.setModels({makeModel(QStringLiteral("a")), makeModel(QStringLiteral("b")), makeModel(QStringLiteral("c"))});
        const QUuid id = target >= 0 ? s.models().at(target).id : QUuid::createUuid();
        // Taken as an id before the deletion, so the comparison below does not depend on where the
        // model ends up.
        const std::optional<QUuid> selection =
            selected >= 0 ? std::optional<QUuid>(s.models().at(selected).id) : std::nullopt;
        s.setSelectedModelId(selection);
        const qint64 before = saves();

        s.deleteModel(id);

        QCOMPARE(saves(), before + 1);
        QStringList names;
        for (const AIModel& m : s.models())
            names.append(m.name);
        QCOMPARE(names, expectedNames);
        QCOMPARE(s.selectedModelId(), selectionKept ? selection : std::nullopt);
        QCOMPARE(reload().models().size(), expectedNames.size());
    }

    // Every model with the id goes, not only the first.
    void deleteModelRemovesEveryCopy()
    {
        AppState& s = fresh();
        const AIModel dup = makeModel(QStringLiteral("dup"));
        const AIModel keep = makeModel(QStringLiteral("keep"));
        // The two copies carry the same id and are separated by another model, so the removal has
        // to go through the whole list and must skip the one in between.
        s.setModels({dup, keep, dup});
        s.deleteModel(dup.id);
        QCOMPARE(s.models(), QList<AIModel>{keep});
    }

    // --- local agents --------------------------------------------------------------------------

    void addACPClientMirrorsIt()
    {
        AppState& s = fresh();
        // An ordinary model is stored first, so the mirror can be checked as appended behind it
        // without disturbing it.
        s.setModels({makeModel(QStringLiteral("chat"))});
        QSignalSpy clientsChanged(&s, &AppState::acpClientsChanged);
        const qint64 before = saves();
        const QMap<QString, QString> env{{QStringLiteral("API_KEY"), QStringLiteral("secret-value")}};

        s.addACPClient(QStringLiteral("claude-agent"), QStringLiteral("--acp --verbose"), env);

        // The client and its mirror model are two records in two lists but reach the store in a
        // single save, so neither is saved without the other.
        QCOMPARE(saves(), before + 1);
        QCOMPARE(clientsChanged.count(), 1);
        QCOMPARE(s.acpClients().size(), 1);
        const ACPClient client = s.acpClients().first();
        QVERIFY(!client.id.isNull());
        QCOMPARE(client.clientName, QStringLiteral("claude-agent"));
        QCOMPARE(client.args, QStringLiteral("--acp --verbose"));
        QCOMPARE(client.env, env);
        QCOMPARE(client.type, QStringLiteral("stdio"));

        QCOMPARE(s.models().size(), 2);
        const AIModel mirror = s.models().last();
        // The mirror is tied to its client by this text alone, held in both name and model. Any
        // change to its form, such as lower case or braces, would break the match that
        // deleteACPClient() needs.
        const QString text = QStringLiteral("acp-") + client.id.toString(QUuid::WithoutBraces).toUpper();
        // Four characters of prefix plus the 36 of a UUID written with hyphens and without braces
        // make 40.
        QCOMPARE(text.size(), 40);
        QCOMPARE(AppState::acpMirrorText(client.id), text);
        // The mirror has an id of its own. Code that holds the client's id cannot use it to find
        // the model and has to go through the mirror text.
        QVERIFY(mirror.id != client.id);
        QVERIFY(!mirror.id.isNull());
        QCOMPARE(mirror.name, text);
        QCOMPARE(mirror.model, text);
        // The address of a mirror holds the client name it was created with. No token or extra
        // parameters are carried over, and the arguments and environment stay with the client
        // record.
        QCOMPARE(mirror.address, QStringLiteral("claude-agent"));
        QCOMPARE(mirror.type, AIModel::ModelType::custom);
        QCOMPARE(mirror.token, QString());
        QCOMPARE(mirror.supports, QStringList{QStringLiteral("text")});
        QCOMPARE(mirror.outputs, QStringList{QStringLiteral("text")});
        QCOMPARE(mirror.extraParams, QString());
        QVERIFY(mirror.tool_call);
        QVERIFY(!mirror.reasoning);
        QVERIFY(!mirror.isDefault);
        QCOMPARE(mirror.contextLength, std::nullopt);
        QCOMPARE(mirror.taskStatusApi, QString());

        // Same name again: a second client with its own mirror.
        s.addACPClient(QStringLiteral("claude-agent"), {}, {});
        QCOMPARE(s.acpClients().size(), 2);
        QCOMPARE(s.models().size(), 3);

        // Loading keeps the mirrors (their clients exist) with their address.
        const QList<AIModel> models = s.models();
        // Both lists are copied while s is still valid. After the load they must match completely,
        // so neither the clients nor their mirrors may be rewritten or dropped on the way.
        const QList<ACPClient> clients = s.acpClients();
        AppState& r = reload();
        QCOMPARE(r.acpClients(), clients);
        QCOMPARE(r.models(), models);
    }

    void updateACPClient()
    {
        AppState& s = fresh();
        // The client's mirror is the only model in this test, so first() below addresses it in
        // both state objects.
        s.addACPClient(QStringLiteral("old-name"), QStringLiteral("-a"), {{QStringLiteral("K"), QStringLiteral("v")}});
        const ACPClient client = s.acpClients().first();
        const AIModel mirror = s.models().first();

        qint64 before = saves();
        // An id that no client has: nothing is saved and the stored client stays exactly as it
        // was.
        s.updateACPClient(QUuid::createUuid(), QStringLiteral("x"), QStringLiteral("y"), {});
        QCOMPARE(saves(), before);
        QCOMPARE(s.acpClients().first(), client);

        before = saves();
        const QMap<QString, QString> env{{QStringLiteral("TOKEN"), QStringLiteral("t2")}};
        s.updateACPClient(client.id, QStringLiteral("new-name"), QStringLiteral("--stdio"), env);
        QCOMPARE(saves(), before + 1);
        // Built from the stored client, with only the three editable fields replaced, so the
        // comparison also shows that id and type do not change.
        ACPClient expected = client;
        expected.clientName = QStringLiteral("new-name");
        expected.args = QStringLiteral("--stdio");
        expected.env = env;
        QCOMPARE(s.acpClients().first(), expected);
        // The mirror keeps the name the agent had when it was added.
        QCOMPARE(s.models().first(), mirror);

        AppState& r = reload();
        QCOMPARE(r.acpClients().first(), expected);
        // The address still reads "old-name" after the load, so loading does not bring the mirror
        // into line with the renamed client either.
        QCOMPARE(r.models().first().address, QStringLiteral("old-name"));
    }

    void deleteACPClient_data()
    {
        QTest::addColumn<QString>("mirrorEdit"); // which field of the mirror still matches
        // No field is changed in this row, so the mirror still matches by name and by model.
        QTest::newRow("mirror untouched") << QStringLiteral("none");
        QTest::newRow("matched by name only") << QStringLiteral("model");
        QTest::newRow("matched by model only") << QStringLiteral("name");
    }

    void deleteACPClient()
    {
        QFETCH(QString, mirrorEdit);
        AppState& s = fresh();
        const AIModel chat = makeModel(QStringLiteral("chat"));
        s.setModels({chat});
        s.addACPClient(QStringLiteral("agent-a"), {}, {});
        s.addACPClient(QStringLiteral("agent-b"), {}, {});
        // Each added client appends one mirror, so the models are chat at index 0, the mirror of a
        // at 1 and the mirror of b at 2.
        const ACPClient a = s.acpClients().at(0);
        const ACPClient b = s.acpClients().at(1);
        AIModel mirrorA = s.models().at(1);
        const AIModel mirrorB = s.models().at(2);
        // The row's value picks the field that is overwritten, and the other one keeps the mirror
        // text. With "model", the model becomes "renamed-model" and the deletion has to find the
        // mirror by name; with "name" it is the reverse.
        if (mirrorEdit == QLatin1String("model"))
            mirrorA.model = QStringLiteral("renamed-model");
        else if (mirrorEdit == QLatin1String("name"))
            mirrorA.name = QStringLiteral("My agent");
        s.updateModel(mirrorA);
        // Selecting the mirror that is about to go makes the effect of the deletion on the
        // selection visible further down.
        s.setSelectedModelId(mirrorA.id);
        const qint64 before = saves();

        s.deleteACPClient(a.id);

        QCOMPARE(saves(), before + 1);
        QCOMPARE(s.acpClients(), QList<ACPClient>{b});
        // Only the mirror of a disappears. The ordinary model and the mirror of the other client
        // stay, in their old order.
        QCOMPARE(s.models(), (QList<AIModel>{chat, mirrorB}));
        // Stopped by its bare id, before the save.
        QCOMPARE(m_acp->stopped, QStringList{a.id.toString(QUuid::WithoutBraces).toUpper()});
        // The fake noted the counter when it was called. The value before means that no save had
        // happened yet; a save ahead of the stop would have given before + 1.
        QCOMPARE(m_acp->savesAtStop, QList<qint64>{before});
        // Unlike deleteModel(), removing a mirror together with its client leaves the selected id
        // as it was, although no model has it any more.
        QCOMPARE(s.selectedModelId(), std::optional<QUuid>(mirrorA.id));

        AppState& r = reload();
        QCOMPARE(r.acpClients(), QList<ACPClient>{b});
        QCOMPARE(r.models(), (QList<AIModel>{chat, mirrorB}));
    }

    void deleteUnknownACPClientStopsNothing()
    {
        AppState& s = fresh();
        s.addACPClient(QStringLiteral("agent"), {}, {});
        const QList<AIModel> models = s.models();
        const qint64 before = saves();
        s.deleteACPClient(QUuid::createUuid());
        // An unknown client ends the operation early: no stop, no save and no search for a mirror.
        // That differs from deleteModel(), which saves in any case.
        QCOMPARE(saves(), before);
        QVERIFY(m_acp->stopped.isEmpty());
        QCOMPARE(s.acpClients().size(), 1);
        QCOMPARE(s.models(), models);
    }

    // With no agent service wired, the records still go and the save still happens.
    void deleteACPClientWithoutService()
    {
        // Unwires only the registry entry; the fake itself stays alive until cleanup(), and init()
        // wires a new one for the next test.
        ServiceRegistry::acp = nullptr;
        AppState& s = fresh();
        s.addACPClient(QStringLiteral("agent"), {}, {});
        const qint64 before = saves();
        s.deleteACPClient(s.acpClients().first().id);
        QCOMPARE(saves(), before + 1);
        QVERIFY(s.acpClients().isEmpty());
        QVERIFY(s.models().isEmpty());
    }

    void setEmbeddingModelGivesFreshIds()
    {
        AppState& s = fresh();
        QSignalSpy changed(&s, &AppState::embeddingModelChanged);
        qint64 before = saves();
        // Called twice with identical arguments. The second call does not recognise the equal
        // model: it stores a new record with a new id and counts another save.
        s.setEmbeddingModel(QStringLiteral("emb"), QStringLiteral("https://e.example/v1/embeddings"),
                            EmbeddingModel::ModelType::openai, QStringLiteral("text-embedding-3-small"),
                            QStringLiteral("sk-emb"));
        QCOMPARE(saves(), before + 1);
        QCOMPARE(changed.count(), 1);
        const EmbeddingModel first = *s.embeddingModel();
        before = saves();
        s.setEmbeddingModel(QStringLiteral("emb"), QStringLiteral("https://e.example/v1/embeddings"),
                            EmbeddingModel::ModelType::openai, QStringLiteral("text-embedding-3-small"),
                            QStringLiteral("sk-emb"));
        QCOMPARE(saves(), before + 1);
        const EmbeddingModel second = *s.embeddingModel();
        QVERIFY(!first.id.isNull());
        QVERIFY(first.id != second.id);
        // Giving the second record the id of the first and then comparing them shows that the id
        // is the only difference, without listing the other fields.
        EmbeddingModel sameButId = second;
        sameButId.id = first.id;
        QCOMPARE(sameButId, first);
        // There is a single embedding model, not a list, so the store holds the later record
        // alone.
        QCOMPARE(reload().embeddingModel(), std::optional<EmbeddingModel>(second));
    }

    // --- actions -------------------------------------------------------------------------------

    void saveSessionAsAction()
    {
        AppState& s = fresh();
        const ChatSession session = makeSession(QStringLiteral("group"));
        // The session is inserted before the counter is read, so a save caused by the insertion
        // does not count.
        s.insertChatSession(0, session);
        const qint64 before = saves();
        // Together with a second reading of the clock after the call, this brackets the creation
        // time, which the test cannot know exactly. The lower bound below is widened by one
        // millisecond.
        const QDateTime start = QDateTime::currentDateTimeUtc();

        s.saveSessionAsAction(QStringLiteral("Daily digest"), session.id);

        QCOMPARE(saves(), before + 1);
        QCOMPARE(s.actions().size(), 1);
        const Action a = s.actions().first();
        QVERIFY(!a.id.isNull());
        // The action is a record of its own and does not take over the id of the session it was
        // made from.
        QVERIFY(a.id != session.id);
        QCOMPARE(a.name, QStringLiteral("Daily digest"));
        QCOMPARE(a.messages, session.messages); // all four roles
        QCOMPARE(a.selectedModelId, session.selectedModelId);
        QCOMPARE(a.selectedToolIds, session.selectedToolIds);
        QCOMPARE(a.selectedMemoryLibraryIds, session.selectedMemoryLibraryIds);
        QCOMPARE(a.systemPrompt, session.systemPrompt);
        QCOMPARE(a.contextCount, session.contextCount);
        QCOMPARE(a.memorySimilarityThreshold, session.memorySimilarityThreshold);
        QCOMPARE(a.maxMemoryCount, session.maxMemoryCount);
        // A new action has no schedule, triggers or runs, since a session holds nothing to derive
        // them from. Triggers are added later through addActionTrigger().
        QVERIFY(!a.isScheduled);
        QVERIFY(!a.scheduleTime);
        QVERIFY(a.triggers.isEmpty());
        QVERIFY(a.executions.isEmpty());
        QVERIFY(a.createdAt >= start.addMSecs(-1) && a.createdAt <= QDateTime::currentDateTimeUtc());
        // The session is copied from, not converted: afterwards it is still in the list and equal
        // to the original in all its fields.
        QCOMPARE(*s.findSession(session.id), session);

        // The same name again gives a second action; a session without a model gives none.
        ChatSession bare = makeSession(QStringLiteral("bare"));
        // Only the model is taken away; the rest of the session stays filled. The action must then
        // hold no model either, instead of getting some default.
        bare.selectedModelId = std::nullopt;
        s.insertChatSession(0, bare);
        s.saveSessionAsAction(QStringLiteral("Daily digest"), bare.id);
        QCOMPARE(s.actions().size(), 2);
        QVERIFY(!s.actions().at(1).selectedModelId);

        // Whole records are compared after the load, so messages, missing model and creation time
        // must come back exactly as they were in memory.
        const QList<Action> actions = s.actions();
        QCOMPARE(reload().actions(), actions);
    }

    void saveUnknownSessionAsActionDoesNothing()
    {
        // Nothing is inserted, so no session id can match. The lookup has to fail before an action
        // is appended or a save made.
        AppState& s = fresh();
        const qint64 before = saves();
        s.saveSessionAsAction(QStringLiteral("x"), QUuid::createUuid());
        QCOMPARE(saves(), before);
        QVERIFY(s.actions().isEmpty());
    }

    void actionTriggers()
    {
        AppState& s = fresh();
        s.insertChatSession(0, makeSession(QStringLiteral("s")));
        s.saveSessionAsAction(QStringLiteral("a"), s.chatSessionAt(0).id);
        const QUuid actionId = s.actions().first().id;

        qint64 before = saves();
        // Both texts are stored, the valid cron expression and the one that is none. Adding a
        // trigger does not check the expression, so whoever evaluates it later has to cope with
        // text it cannot parse.
        s.addActionTrigger(actionId, QStringLiteral("0 9 * * *"));
        s.addActionTrigger(actionId, QStringLiteral("not a cron"));
        QCOMPARE(saves(), before + 2);
        // A copy of the trigger list. It does not follow later updates, which is why it is read
        // again after the next changes.
        QList<ActionTrigger> triggers = s.actions().first().triggers;
        QCOMPARE(triggers.size(), 2);
        QCOMPARE(triggers.at(0).cronExpression, QStringLiteral("0 9 * * *"));
        QCOMPARE(triggers.at(1).cronExpression, QStringLiteral("not a cron"));
        QCOMPARE(triggers.at(0).type, ActionTrigger::TriggerType::cron);
        QVERIFY(triggers.at(0).isEnabled);
        QVERIFY(triggers.at(0).id != triggers.at(1).id);
        QVERIFY(triggers.at(0).createdAt.isValid());

        // Switch off with the current expression; edit the expression with the current flag.
        before = saves();
        // The update takes expression and flag together and writes both, so a caller that wants to
        // change one has to pass the current value of the other.
        s.updateActionTrigger(actionId, triggers.at(0).id, triggers.at(0).cronExpression, false);
        s.updateActionTrigger(actionId, triggers.at(1).id, QStringLiteral("*/5 * * * *"), true);
        QCOMPARE(saves(), before + 2);
        triggers = s.actions().first().triggers;
        QVERIFY(!triggers.at(0).isEnabled);
        QCOMPARE(triggers.at(0).cronExpression, QStringLiteral("0 9 * * *"));
        QCOMPARE(triggers.at(1).cronExpression, QStringLiteral("*/5 * * * *"));

        // Unknown trigger or unknown action: nothing saved.
        const QList<Action> snapshot = s.actions();
        // The next three checks all count from this value: nothing for the four calls with unknown
        // ids, then + 1 and + 2 for the two deletions on the known action.
        before = saves();
        s.updateActionTrigger(actionId, QUuid::createUuid(), QStringLiteral("x"), true);
        s.updateActionTrigger(QUuid::createUuid(), triggers.at(0).id, QStringLiteral("x"), true);
        s.addActionTrigger(QUuid::createUuid(), QStringLiteral("x"));
        // The trigger exists, but under another action. Triggers are looked up inside the given
        // action, so a valid trigger id does not help when the action id is wrong.
        s.deleteActionTrigger(QUuid::createUuid(), triggers.at(0).id);
        QCOMPARE(saves(), before);
        QCOMPARE(s.actions(), snapshot);

        // A trigger id the action does not hold: the unchanged action is saved.
        s.deleteActionTrigger(actionId, QUuid::createUuid());
        QCOMPARE(saves(), before + 1);
        QCOMPARE(s.actions(), snapshot);

        s.deleteActionTrigger(actionId, triggers.at(0).id);
        QCOMPARE(saves(), before + 2);
        // The other trigger stays with its edited expression and the id it had.
        QCOMPARE(s.actions().first().triggers, QList<ActionTrigger>{triggers.at(1)});
        QCOMPARE(reload().actions().first().triggers, QList<ActionTrigger>{triggers.at(1)});
    }

    void actionExecutions()
    {
        AppState& s = fresh();
        s.insertChatSession(0, makeSession(QStringLiteral("s")));
        s.saveSessionAsAction(QStringLiteral("a"), s.chatSessionAt(0).id);
        const QUuid actionId = s.actions().first().id;
        // Not needed for the runs themselves. It gives the action something besides runs and
        // messages, so clearing the history at the end can be seen to leave the triggers alone.
        s.addActionTrigger(actionId, QStringLiteral("0 9 * * *"));

        qint64 before = saves();
        // The result is an optional: the id of the new run, or empty for an unknown action.
        QVERIFY(!s.startActionExecution(QUuid::createUuid()));
        QCOMPARE(saves(), before);

        // Two starts without a finish in between give two running entries with different ids. A
        // run that is still open does not block the next one.
        const auto first = s.startActionExecution(actionId);
        const auto second = s.startActionExecution(actionId);
        QCOMPARE(saves(), before + 2);
        QVERIFY(first && second && *first != *second);
        QList<ActionExecution> runs = s.actions().first().executions;
        QCOMPARE(runs.size(), 2);
        // New runs go to the front, so first sits at index 1 from now on; later steps that use a
        // fixed index rely on this.
        QCOMPARE(runs.at(0).id, *second); // newest first
        QCOMPARE(runs.at(1).id, *first);
        QCOMPARE(runs.at(0).actionId, actionId);
        QCOMPARE(runs.at(0).status, ActionExecution::ExecutionStatus::running);
        // An open run has neither an end nor a duration; both appear when a finish is given an end
        // time.
        QVERIFY(!runs.at(0).endTime);
        QVERIFY(!runs.at(0).duration);
        QVERIFY(runs.at(0).messageResults.isEmpty());

        const ActionExecution::MessageResult result{QUuid::createUuid(), Message::MessageRole::assistant,
                                                    QStringLiteral("done"), 10, 20, 1.5, std::nullopt,
                                                    std::nullopt};
        // Derived from the start stored in the run, not from the clock, so the duration is exact:
        // 2500 ms is stored as 2.5 seconds.
        const QDateTime end = runs.at(1).startTime.addMSecs(2500);
        before = saves();
        s.finishActionExecution(actionId, *first, ActionExecution::ExecutionStatus::success, QList{result}, end);
        QCOMPARE(saves(), before + 1);
        ActionExecution run = s.actions().first().executions.at(1);
        QCOMPARE(run.status, ActionExecution::ExecutionStatus::success);
        QCOMPARE(run.messageResults, QList{result});
        QCOMPARE(run.endTime, std::optional<QDateTime>(end));
        QCOMPARE(run.duration, std::optional<double>(2.5));

        // No list and no end date: results, end and duration stay.
        s.finishActionExecution(actionId, *first, ActionExecution::ExecutionStatus::failed);
        run = s.actions().first().executions.at(1);
        QCOMPARE(run.status, ActionExecution::ExecutionStatus::failed);
        QCOMPARE(run.messageResults, QList{result});
        QCOMPARE(run.duration, std::optional<double>(2.5));

        // Finishing again overwrites everything given; an empty list empties the results.
        const QDateTime later = run.startTime.addMSecs(4000);
        // An empty list is a value and differs from a missing one: it clears the results. The new
        // end is 4000 ms after the unchanged start, so the duration is worked out again and
        // becomes 4.0.
        s.finishActionExecution(actionId, *first, ActionExecution::ExecutionStatus::success,
                                QList<ActionExecution::MessageResult>{}, later);
        run = s.actions().first().executions.at(1);
        QCOMPARE(run.status, ActionExecution::ExecutionStatus::success);
        QVERIFY(run.messageResults.isEmpty());
        QCOMPARE(run.endTime, std::optional<QDateTime>(later));
        QCOMPARE(run.duration, std::optional<double>(4.0));

        // An end before the start is not clamped.
        s.finishActionExecution(actionId, *second, ActionExecution::ExecutionStatus::failed, std::nullopt,
                                s.actions().first().executions.at(0).startTime.addMSecs(-1000));
        QCOMPARE(s.actions().first().executions.at(0).duration, std::optional<double>(-1.0));

        // Unknown run or action: nothing saved.
        const QList<Action> snapshot = s.actions();
        before = saves();
        // The first call has a known action and an unknown run, the second the reverse; both parts
        // must match before anything is saved. Clearing the history of an unknown action saves
        // nothing either.
        s.finishActionExecution(actionId, QUuid::createUuid(), ActionExecution::ExecutionStatus::success);
        s.finishActionExecution(QUuid::createUuid(), *first, ActionExecution::ExecutionStatus::success);
        s.deleteActionExecutions(QUuid::createUuid());
        QCOMPARE(saves(), before);
        QCOMPARE(s.actions(), snapshot);

        QCOMPARE(reload().actions(), snapshot);

        // Clearing the history keeps the triggers and the messages.
        AppState& r = *m_state;
        // r comes from m_state because the result of the last reload() was used up inside the
        // comparison and s no longer refers to a living object. The copy is taken before the
        // history is cleared.
        const Action kept = r.actions().first();
        // Counted afresh, since the state object behind saves() has been replaced by the reload.
        before = saves();
        r.deleteActionExecutions(actionId);
        QCOMPARE(saves(), before + 1);
        QVERIFY(r.actions().first().executions.isEmpty());
        QCOMPARE(r.actions().first().triggers, kept.triggers);
        QCOMPARE(r.actions().first().messages, kept.messages);
        QVERIFY(reload().actions().first().executions.isEmpty());
    }

    // --- search engines --------------------------------------------------------------------------

    void deleteSearchEngine_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<int>("removed");
        // One row per default engine, taken from the list itself, so an engine added to the
        // defaults is covered without touching this test. Each of these ids must be refused
        // without a save.
        for (const SearchEngine& e : SearchEngine::defaultEngines())
            QTest::newRow(qPrintable(e.id)) << e.id << false << 0;
        QTest::newRow("tavily") << QStringLiteral("tavily") << true << 1;
        // An id that is neither protected nor stored takes the normal path: the filter removes
        // nothing and the unchanged list is saved.
        QTest::newRow("unknown id still saves") << QStringLiteral("nope") << true << 0;
    }

    void deleteSearchEngine()
    {
        QFETCH(QString, id);
        QFETCH(bool, saved);
        QFETCH(int, removed);
        AppState& s = fresh();
        const QList<SearchEngine> engines = allEngines();
        s.setSearchEngines(engines);
        const qint64 before = saves();
        s.deleteSearchEngine(id);
        QCOMPARE(saves(), before + (saved ? 1 : 0));
        QCOMPARE(s.searchEngines().size(), engines.size() - removed);
        // The engine must still be present exactly when it was there before and nothing was to be
        // removed. For a default id that is true; for the deleted engine removed is 1, and for the
        // unknown id it was never there, so both give false.
        QCOMPARE(byId(s.searchEngines(), id).has_value(), removed == 0 && byId(engines, id).has_value());
        if (removed)
            QVERIFY(!byId(reload().searchEngines(), id));
    }

    // A protected id is never deleted, also when it names an engine that is not a default one.
    void deleteSearchEngineProtectsDefaultIds()
    {
        AppState& s = fresh();
        // The id is that of a default engine while the type is not the one normally behind it, and
        // the list holds nothing else. The refusal must therefore depend on the id alone, not on
        // the type or on the rest of the list.
        s.setSearchEngines({makeEngine(QStringLiteral("bing"), SearchEngine::EngineType::exa, true)});
        s.deleteSearchEngine(QStringLiteral("bing"));
        QCOMPARE(s.searchEngines().size(), 1);
    }

    void setSearchEngineEnabled_data()
    {
        QTest::addColumn<QString>("id");
        // Optional, so a row can also pass no flag at all, which is different from passing false.
        QTest::addColumn<std::optional<bool>>("flag");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("expected");
        QTest::newRow("switch off") << QStringLiteral("sogou") << std::optional<bool>(false) << true << false;
        QTest::newRow("switch on") << QStringLiteral("google") << std::optional<bool>(true) << true << true;
        // The engine is on in the default list, so it stays on. The call still counts as a save
        // because the id was found.
        QTest::newRow("no flag saves unchanged") << QStringLiteral("sogou") << std::optional<bool>() << true << true;
        // The last value is not looked at in this row, since the test returns early when no save
        // is expected.
        QTest::newRow("unknown id") << QStringLiteral("nope") << std::optional<bool>(true) << false << false;
    }

    void setSearchEngineEnabled()
    {
        QFETCH(QString, id);
        QFETCH(std::optional<bool>, flag);
        QFETCH(bool, saved);
        QFETCH(bool, expected);
        AppState& s = fresh();
        const QList<SearchEngine> engines = allEngines();
        s.setSearchEngines(engines);
        const qint64 before = saves();
        s.setSearchEngineEnabled(id, flag);
        QCOMPARE(saves(), before + (saved ? 1 : 0));
        if (!saved) {
            QCOMPARE(s.searchEngines(), engines);
            return;
        }
        // The id is known to be in the list at this point, so the result can be dereferenced
        // without a check.
        QCOMPARE(byId(s.searchEngines(), id)->isEnabled, expected);
        QCOMPARE(byId(reload().searchEngines(), id)->isEnabled, expected);
    }

    // --- tools --------------------------------------------------------------------------------------

    void updateTool_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("withAttrs"); // the stored tool already has {"engine": "bing"}
        QTest::addColumn<AppState::ToolSettingsChange>("change");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<Tool>("expected");

        const QString id = QStringLiteral("web-content");
        // Must match the tool that updateTool() stores, because each expectation is this tool with
        // the row's change applied. The same holds for withEngine and the rows that start with
        // attributes.
        const Tool base = makeTool(id);
        Tool withEngine = base;
        withEngine.attrs = QMap<QString, QString>{{QStringLiteral("engine"), QStringLiteral("bing")}};

        // One variable is reused for several rows. It is set back to base or withEngine before
        // each use, as otherwise the changes of an earlier row would leak into a later
        // expectation.
        Tool t = base;
        t.maxContentLength = 5000;
        // Only one member of the change is given. The others stay empty, which means "leave this
        // setting as it is", so the tool differs from its start in one field.
        QTest::newRow("max content length only") << id << false << AppState::ToolSettingsChange{.maxContentLength = 5000}
                                                 << true << t;

        t = base;
        t.requireConfirmation = true;
        t.isEnabled = false;
        t.isDefaultEnabled = true;
        // A negative length and, below, a height of 0 are stored as given. Code that uses these
        // settings cannot assume that they were checked here.
        t.maxContentLength = -1;
        t.screenshotWidth = 1280;
        t.screenshotHeight = 0;
        t.replaceSimilarity = 0.85;
        t.attrs = QMap<QString, QString>{{QStringLiteral("mode"), QStringLiteral("fast")}};
        // The values are given by position and so depend on the order in which the members of the
        // change are declared. Reordering those members would silently assign them differently
        // wherever the types still fit.
        QTest::newRow("every field, values unchecked")
            << id << false
            << AppState::ToolSettingsChange{true, false, true, -1, 1280, 0, 0.85, QStringLiteral("mode"),
                                            QStringLiteral("fast")}
            << true << t;

        // An attribute needs a name and a value. With only one of them the attributes stay
        // untouched, and here they even stay unset instead of becoming an empty map; the save
        // happens all the same.
        QTest::newRow("attribute name without value")
            << id << false << AppState::ToolSettingsChange{.attributeName = QStringLiteral("mode")} << true << base;
        QTest::newRow("attribute value without name")
            << id << true << AppState::ToolSettingsChange{.attributeValue = QStringLiteral("x")} << true << withEngine;

        t = withEngine;
        // The arrow needs an optional that holds a map. This works because t was just copied from
        // withEngine; on a copy of base there would be no map to insert into.
        t.attrs->insert(QStringLiteral("engine"), QStringLiteral("google"));
        QTest::newRow("attribute replaced")
            << id << true
            << AppState::ToolSettingsChange{.attributeName = QStringLiteral("engine"),
                                            .attributeValue = QStringLiteral("google")}
            << true << t;

        t = withEngine;
        t.attrs->insert(QStringLiteral("region"), QStringLiteral("cn"));
        // The new key joins the existing one, so the tool ends up with engine = bing and region =
        // cn. Setting one attribute does not replace the whole map.
        QTest::newRow("attribute added")
            << id << true
            << AppState::ToolSettingsChange{.attributeName = QStringLiteral("region"),
                                            .attributeValue = QStringLiteral("cn")}
            << true << t;

        QTest::newRow("nothing given saves unchanged") << id << false << AppState::ToolSettingsChange{} << true << base;
        // base only fills the column here: with saved false the test compares against the stored
        // tool instead.
        QTest::newRow("unknown tool") << QStringLiteral("nope") << false
                                      << AppState::ToolSettingsChange{.isEnabled = false} << false << base;
    }

    void updateTool()
    {
        QFETCH(QString, id);
        QFETCH(bool, withAttrs);
        QFETCH(AppState::ToolSettingsChange, change);
        QFETCH(bool, saved);
        QFETCH(Tool, expected);
        AppState& s = fresh();
        Tool stored = makeTool(QStringLiteral("web-content"));
        if (withAttrs)
            stored.attrs = QMap<QString, QString>{{QStringLiteral("engine"), QStringLiteral("bing")}};
        // Put in front of the tool under test, so a change applied to the first entry instead of
        // the matching one would be caught.
        const Tool other = makeTool(QStringLiteral("web-search"));
        s.setTools({other, stored});
        QSignalSpy changed(&s, &AppState::toolsChanged);
        const qint64 before = saves();

        s.updateTool(id, change);

        QCOMPARE(saves(), before + (saved ? 1 : 0));
        QCOMPARE(changed.count(), saved ? 1 : 0);
        // Compares the whole list, so the order and the neighbouring tool are checked along with
        // the change.
        QCOMPARE(s.tools(), (QList<Tool>{other, saved ? expected : stored}));
        if (saved)
            QCOMPARE(byId(reload().tools(), QStringLiteral("web-content")), std::optional<Tool>(expected));
    }

    // --- website connections ---------------------------------------------------------------------

    void websiteConnections()
    {
        AppState& s = fresh();
        qint64 before = saves();
        const QDateTime start = QDateTime::currentDateTimeUtc().addMSecs(-1);
        // The same text twice, with outer spaces and mixed case, gives two records. The operation
        // neither trims nor folds the domain nor looks for one already present.
        s.addWebsiteConnection(QStringLiteral(" Example.COM "));
        s.addWebsiteConnection(QStringLiteral(" Example.COM "));
        QCOMPARE(saves(), before + 2);
        QCOMPARE(s.websiteConnections().size(), 2);
        // A copy of the record in its unconnected form. It serves later as the reference for what
        // disconnecting must keep.
        const WebsiteConnection fresh0 = s.websiteConnections().at(0);
        QVERIFY(fresh0.id != s.websiteConnections().at(1).id);
        QCOMPARE(fresh0.domain, QStringLiteral(" Example.COM ")); // as given
        QVERIFY(fresh0.cookies.isEmpty());
        QVERIFY(fresh0.localStorage.isEmpty());
        QVERIFY(!fresh0.isConnected);
        QVERIFY(!fresh0.lastConnectionTime);
        QVERIFY(fresh0.createdAt >= start);

        const QList<QNetworkCookie> cookies{cookie("sid", "abc123", QStringLiteral(".example.com")),
                                            cookie("pref", "dark", QStringLiteral("example.com"))};
        const QMap<QString, QString> storage{{QStringLiteral("token"), QStringLiteral("xyz")}};
        before = saves();
        // Replaces cookies and local storage, sets the flag and stamps the time in a single save.
        // The target is found by id, so the second record with the same domain stays unconnected.
        s.connectWebsite(fresh0.id, cookies, storage);
        QCOMPARE(saves(), before + 1);
        WebsiteConnection c = s.websiteConnections().at(0);
        QCOMPARE(c.cookies, cookies);
        QCOMPARE(c.localStorage, storage);
        QVERIFY(c.isConnected);
        QVERIFY(c.lastConnectionTime && *c.lastConnectionTime >= start);
        QVERIFY(!s.websiteConnections().at(1).isConnected);
        QVERIFY(s.websiteConnections().at(1).cookies.isEmpty());

        AppState& r = reload();
        c = r.websiteConnections().at(0);
        // The connected state has to survive the store with its content, since a connection is of
        // no use after a restart without its cookies.
        QCOMPARE(c.cookies.size(), 2);
        QCOMPARE(c.cookies.at(0).name(), QByteArray("sid"));
        QCOMPARE(c.cookies.at(0).value(), QByteArray("abc123"));
        QCOMPARE(c.localStorage, storage);
        QVERIFY(c.isConnected);

        // Read again because the counter now belongs to the object that reload() created.
        before = saves();
        r.disconnectWebsite(fresh0.id);
        QCOMPARE(saves(), before + 1);
        c = r.websiteConnections().at(0);
        // Disconnecting returns the record to its unconnected form: cookies, storage, flag and
        // last connection time go together. Id, domain and creation time remain, so the same entry
        // can be connected again.
        QVERIFY(c.cookies.isEmpty());
        QVERIFY(c.localStorage.isEmpty());
        QVERIFY(!c.isConnected);
        QVERIFY(!c.lastConnectionTime);
        QCOMPARE(c.id, fresh0.id);
        QCOMPARE(c.domain, fresh0.domain);
        QCOMPARE(c.createdAt, fresh0.createdAt);

        // Unknown ids change and save nothing.
        const QList<WebsiteConnection> snapshot = r.websiteConnections();
        before = saves();
        r.connectWebsite(QUuid::createUuid(), cookies, storage);
        r.disconnectWebsite(QUuid::createUuid());
        QCOMPARE(saves(), before);
        QCOMPARE(r.websiteConnections(), snapshot);

        // The removal must reach the file too; otherwise the old cookies would come back with the
        // next load.
        const WebsiteConnection disconnected = reload().websiteConnections().at(0);
        QVERIFY(!disconnected.isConnected);
        QVERIFY(disconnected.cookies.isEmpty());
        QVERIFY(!disconnected.lastConnectionTime);
    }

    // --- proxy ---------------------------------------------------------------------------------------

    void updateNetworkProxy_data()
    {
        using PT = NetworkProxy::ProxyType;
        using Change = AppState::NetworkProxyChange;
        QTest::addColumn<Change>("change");
        QTest::addColumn<NetworkProxy>("expected");

        // Every row starts from: on, SOCKS5, "old.host", port "1080", ignore list "localhost".
        const NetworkProxy start{true, PT::socks5, QStringLiteral("old.host"), QStringLiteral("1080"),
                                 QStringLiteral("localhost")};
        // Applies a few edits to a copy of the starting proxy. Each expectation thus names only
        // what must change, and all fields not mentioned are expected to keep their starting
        // value.
        auto with = [&](auto fn) {
            NetworkProxy p = start;
            fn(p);
            return p;
        };
        // Shorthand for a change that gives an address and nothing else; type, port, flag and
        // ignore list stay absent.
        auto addr = [](const char* text) { return Change{.address = QString::fromUtf8(text)}; };

        QTest::newRow("nothing given") << Change{} << start;
        QTest::newRow("settings page: scheme, host and port")
            << Change{.isEnabled = false, .address = QStringLiteral("http://127.0.0.1:8888"),
                      .ignoreList = QStringLiteral("*.local, 10.0.0.1")}
            << NetworkProxy{false, PT::http, QStringLiteral("127.0.0.1"), QStringLiteral("8888"),
                            QStringLiteral("*.local, 10.0.0.1")};
        // A given type other than the start's, so that only the scheme can make it SOCKS5.
        QTest::newRow("scheme in capitals")
            << Change{.proxyType = PT::http, .address = QStringLiteral("SOCKS5://proxy.lan:1081")}
                                            << with([](NetworkProxy& p) {
                                                   // No type is set in this expectation because the
                                                   // start is already SOCKS5. Had the given HTTP won
                                                   // over the scheme, the comparison would fail.
                                                   p.address = QStringLiteral("proxy.lan");
                                                   p.port = QStringLiteral("1081");
                                               });
        QTest::newRow("https scheme") << addr("HTTPS://secure.example:443") << with([](NetworkProxy& p) {
            p.proxyType = PT::https;
            p.address = QStringLiteral("secure.example");
            p.port = QStringLiteral("443");
        });
        // Without a scheme the text is not split: the whole "proxy.lan:3128" becomes the address
        // and the port stays "1080".
        QTest::newRow("host and port without scheme")
            << addr("proxy.lan:3128") << with([](NetworkProxy& p) { p.address = QStringLiteral("proxy.lan:3128"); });
        // An empty address is given, not absent, so it clears the host. Type and port keep their
        // values.
        QTest::newRow("empty address") << addr("") << with([](NetworkProxy& p) { p.address = QString(); });
        // The unknown scheme is cut off but does not change the type, which stays SOCKS5. As no
        // port follows the host, the old "1080" stays as well.
        QTest::newRow("unknown scheme, no port")
            << addr("ftp://files.lan") << with([](NetworkProxy& p) { p.address = QStringLiteral("files.lan"); });
        // The port is text and is taken as everything after the colon, so it becomes "8080/".
        // Whoever turns it into a number has to expect that.
        QTest::newRow("slash after the port stays in the port")
            << addr("http://h.lan:8080/") << with([](NetworkProxy& p) {
                   p.proxyType = PT::http;
                   p.address = QStringLiteral("h.lan");
                   p.port = QStringLiteral("8080/");
               });
        // The scheme is recognised and sets the type, but the remaining text with its several
        // colons is not split, so "old.host" and "1080" stay in place.
        QTest::newRow("bracketed IPv6: type only")
            << addr("http://[::1]:8080") << with([](NetworkProxy& p) { p.proxyType = PT::http; });
        // With a second separator the text is not read as scheme and rest at all, so even the type
        // stays as it was.
        QTest::newRow("scheme separator twice: nothing") << addr("http://a://b:1") << start;
        // The port inside the address and the separate port disagree. The separate one is applied
        // last, so the result is 9090 and not 8080.
        QTest::newRow("separate port wins")
            << Change{.address = QStringLiteral("http://h.lan:8080"), .port = QStringLiteral("9090")}
            << with([](NetworkProxy& p) {
                   p.proxyType = PT::http;
                   p.address = QStringLiteral("h.lan");
                   p.port = QStringLiteral("9090");
               });
        // The address names SOCKS5 and the type field HTTPS; the scheme wins. The result equals
        // the start's type, so only the host is listed as changed.
        QTest::newRow("scheme overrides a given type")
            << Change{.proxyType = PT::https, .address = QStringLiteral("socks5://s.lan")}
            << with([](NetworkProxy& p) { p.address = QStringLiteral("s.lan"); });
        QTest::newRow("given type with a scheme-less address")
            << Change{.proxyType = PT::https, .address = QStringLiteral("s.lan")} << with([](NetworkProxy& p) {
                   p.proxyType = PT::https;
                   p.address = QStringLiteral("s.lan");
               });
        // The scheme is cut off and nothing is left, so the host becomes empty while the type
        // still changes to HTTP and the port stays "1080".
        QTest::newRow("scheme only") << addr("http://") << with([](NetworkProxy& p) {
            p.proxyType = PT::http;
            p.address = QString();
        });
    }

    void updateNetworkProxy()
    {
        QFETCH(AppState::NetworkProxyChange, change);
        QFETCH(NetworkProxy, expected);
        AppState& s = fresh();
        // Must hold the same five values as start in the data function, because every expectation
        // is derived from them. A change on one side has to be repeated on the other.
        s.setNetworkProxy(NetworkProxy{true, NetworkProxy::ProxyType::socks5, QStringLiteral("old.host"),
                                       QStringLiteral("1080"), QStringLiteral("localhost")});
        QSignalSpy changed(&s, &AppState::networkProxyChanged);
        const qint64 before = saves();
        s.updateNetworkProxy(change);
        // Holds for all rows, also for those where nothing changes: the update does not compare
        // old and new before it saves and signals.
        QCOMPARE(saves(), before + 1);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(s.networkProxy(), expected);
        QCOMPARE(reload().networkProxy(), expected);
    }

    // --- model gateways ------------------------------------------------------------------------------

    void addModelGatewayStartsNothing()
    {
        AppState& s = fresh();
        const QUuid modelId = QUuid::createUuid(); // need not exist
        const qint64 before = saves();
        // A port above 65535 and a model that does not exist are both stored. They are only
        // checked when a start is tried, see startModelGateway().
        s.addModelGateway(QStringLiteral("Local"), 70000, ModelGateway::OutputType::anthropic, modelId, true);
        s.addModelGateway(QStringLiteral("Local"), 70000, ModelGateway::OutputType::openai, modelId, false);
        QCOMPARE(saves(), before + 2);
        // Lets posted work run first. Without this the next check would only show that no server
        // was started directly, not that none was started a little later.
        QCoreApplication::processEvents();
        QVERIFY(m_gateway->started.isEmpty());
        QCOMPARE(s.modelGateways().size(), 2);
        const ModelGateway g = s.modelGateways().first();
        QVERIFY(!g.id.isNull());
        QVERIFY(g.id != s.modelGateways().at(1).id);
        QCOMPARE(g.title, QStringLiteral("Local"));
        QCOMPARE(g.port, 70000);
        QCOMPARE(g.outputType, ModelGateway::OutputType::anthropic);
        QCOMPARE(g.modelId, modelId);
        // The enabled flag is only stored. Adding a gateway that is switched on does not start its
        // server.
        QVERIFY(g.isEnabled);
        const QList<ModelGateway> gateways = s.modelGateways();
        QCOMPARE(reload().modelGateways(), gateways);
    }

    void updateModelGateway()
    {
        AppState& s = fresh();
        s.addModelGateway(QStringLiteral("A"), 8080, ModelGateway::OutputType::openai, QUuid::createUuid(), false);
        s.addModelGateway(QStringLiteral("B"), 8081, ModelGateway::OutputType::openai, QUuid::createUuid(), false);
        const QList<ModelGateway> before = s.modelGateways();

        // Equal to a stored gateway in everything but the id, so a match by title or port would
        // wrongly find it.
        ModelGateway unknown = before.at(0);
        unknown.id = QUuid::createUuid();
        qint64 saved = saves();
        s.updateModelGateway(unknown);
        QCOMPARE(saves(), saved);
        QCOMPARE(s.modelGateways(), before);

        ModelGateway edited = before.at(1);
        edited.title = QStringLiteral("B2");
        edited.port = 9000;
        edited.outputType = ModelGateway::OutputType::anthropic;
        // Switching on through an update changes the record only. Starting and stopping servers is
        // tied to toggleModelGateway(), which is why both fake lists must stay empty below.
        edited.isEnabled = true;
        s.updateModelGateway(edited);
        QCOMPARE(saves(), saved + 1);
        QCOMPARE(s.modelGateways(), (QList<ModelGateway>{before.at(0), edited}));
        QVERIFY(m_gateway->started.isEmpty());
        QVERIFY(m_gateway->stopped.isEmpty());
        QCOMPARE(reload().modelGateways(), (QList<ModelGateway>{before.at(0), edited}));
    }

    void startModelGateway_data()
    {
        QTest::addColumn<bool>("modelExists");
        QTest::addColumn<qint64>("port");
        QTest::addColumn<bool>("serviceWired");
        QTest::addColumn<std::optional<QString>>("serviceFailure");
        // The codes in this table: 1 comes from the service itself, 2 means no such model, 3 a
        // port out of range and 4 no service wired.
        QTest::addColumn<int>("expectedCode"); // 0: success
        QTest::addColumn<QString>("expectedText");
        QTest::addColumn<bool>("serviceCalled");
        // A typed empty value, since the column holds an optional text and a bare nullopt would
        // not have the column's type.
        const std::optional<QString> none;
        QTest::newRow("started") << true << qint64(8080) << true << none << 0 << QString() << true;
        // 0 is the lowest accepted port. Together with the rows for -1 and 65536 it covers both
        // ends of the range just outside or on the border.
        QTest::newRow("port 0") << true << qint64(0) << true << none << 0 << QString() << true;
        QTest::newRow("model missing") << false << qint64(8080) << true << none << 2
                                       << QStringLiteral("找不到指定的模型") << false;
        // An error from the service is handed on as it is, with its own code and text, and is not
        // wrapped into one of the state's codes.
        QTest::newRow("already running passes through")
            << true << qint64(8080) << true << std::optional<QString>(QStringLiteral("服务器已在运行")) << 1
            << QStringLiteral("服务器已在运行") << true;
        QTest::newRow("port above range") << true << qint64(65536) << true << none << 3
                                          << QStringLiteral("端口必须在 0 到 65535 之间") << false;
        QTest::newRow("negative port") << true << qint64(-1) << true << none << 3
                                       << QStringLiteral("端口必须在 0 到 65535 之间") << false;
        QTest::newRow("no gateway service") << true << qint64(8080) << false << none << 4
                                            << QStringLiteral("模型网关服务不可用") << false;
        // Two things are wrong at once, which pins the order of the checks: the model is looked up
        // before the service, so code 2 is reported and not 4.
        QTest::newRow("model missing wins over no service")
            << false << qint64(8080) << false << none << 2 << QStringLiteral("找不到指定的模型") << false;
    }

    void startModelGateway()
    {
        QFETCH(bool, modelExists);
        QFETCH(qint64, port);
        QFETCH(bool, serviceWired);
        QFETCH(std::optional<QString>, serviceFailure);
        QFETCH(int, expectedCode);
        QFETCH(QString, expectedText);
        QFETCH(bool, serviceCalled);
        // Only the registry entry is cleared. m_gateway still exists, so the checks below can see
        // that it was not called.
        if (!serviceWired)
            ServiceRegistry::gateway = nullptr;
        if (serviceFailure)
            m_gateway->failWith = ErrorInfo{QStringLiteral("ModelGateway"), 1, *serviceFailure};
        AppState& s = fresh();
        const AIModel model = makeModel(QStringLiteral("served"));
        // The model to serve is second in the list, so passing on just the first model would be
        // noticed.
        s.setModels({makeModel(QStringLiteral("other")), model});
        s.addModelGateway(QStringLiteral("G"), port, ModelGateway::OutputType::openai,
                          modelExists ? model.id : QUuid::createUuid(), false);
        const QList<ModelGateway> gateways = s.modelGateways();
        const qint64 before = saves();

        const auto result = s.startModelGateway(gateways.first());

        // Starting directly neither saves nor touches the list. The gateway was added switched off
        // and stays so in the records; keeping the flag in step is the work of
        // toggleModelGateway().
        QCOMPARE(saves(), before);
        QCOMPARE(s.modelGateways(), gateways);
        QCOMPARE(m_gateway->started.size(), serviceCalled ? 1 : 0);
        if (serviceCalled) {
            QCOMPARE(m_gateway->started.first(), gateways.first());
            QCOMPARE(m_gateway->startedModels.first(), model);
        }
        // A success carries no error, so the test must return before error() is read.
        if (expectedCode == 0) {
            QVERIFY(result.isOk());
            return;
        }
        QVERIFY(result.isErr());
        QCOMPARE(result.error().domain, QStringLiteral("ModelGateway"));
        QCOMPARE(result.error().code, expectedCode);
        QCOMPARE(result.error().text, expectedText);
    }

    void toggleOffStopsBeforeReturning()
    {
        AppState& s = fresh();
        const AIModel model = makeModel(QStringLiteral("m"));
        s.setModels({model});
        s.addModelGateway(QStringLiteral("G"), 8080, ModelGateway::OutputType::openai, model.id, true);
        const QUuid id = s.modelGateways().first().id;
        const qint64 before = saves();

        s.toggleModelGateway(id);

        // Checked without running the event loop, so the stop must have happened inside the call.
        // Only starts are put off.
        QCOMPARE(m_gateway->stopped, QList<QUuid>{id});
        QCOMPARE(saves(), before + 1);
        QVERIFY(!s.modelGateways().first().isEnabled);
        // Gives anything posted a chance to run, to show that switching off does not also schedule
        // a start.
        QCoreApplication::processEvents();
        QVERIFY(m_gateway->started.isEmpty());
        QVERIFY(!reload().modelGateways().first().isEnabled);
    }

    void toggleOnStartsAfterReturning()
    {
        AppState& s = fresh();
        const AIModel model = makeModel(QStringLiteral("m"));
        s.setModels({model});
        s.addModelGateway(QStringLiteral("G"), 8080, ModelGateway::OutputType::openai, model.id, false);
        const ModelGateway off = s.modelGateways().first();
        const qint64 before = saves();
        // Created before the toggle so that it also catches a line written by the start that runs
        // later.
        LogCapture log;

        s.toggleModelGateway(off.id);

        // The switched-on flag is saved at once, before it is known whether the server comes up. A
        // failed start has to take it back with a second save.
        QCOMPARE(saves(), before + 1);
        QVERIFY(s.modelGateways().first().isEnabled);
        QVERIFY(m_gateway->started.isEmpty()); // not before the call returned
        // Waits while running the event loop, which is what lets the put-off start execute.
        QTRY_COMPARE(m_gateway->started.size(), 1);
        // The service gets the gateway as it is after the switch, with the flag on, not the
        // version from before.
        ModelGateway on = off;
        on.isEnabled = true;
        QCOMPARE(m_gateway->started.first(), on);
        QCOMPARE(m_gateway->startedModels.first(), model);
        // Still one save: a successful start has nothing to correct, so the second save belongs to
        // failures alone.
        QCOMPARE(saves(), before + 1);
        QVERIFY(s.modelGateways().first().isEnabled);
        QVERIFY(!log.contains(kFailPrefix));
        QVERIFY(m_gateway->stopped.isEmpty());
    }

    void toggleOnFailureSwitchesBackOff_data()
    {
        QTest::addColumn<bool>("modelExists");
        QTest::addColumn<bool>("serviceWired");
        QTest::addColumn<QString>("expectedLine");
        // The log line is the shared prefix followed by the error with domain, code and quoted
        // text. The same three failures appear as results in startModelGateway_data(); here they
        // end up in the log because the caller has already returned.
        QTest::newRow("model missing")
            << false << true
            << kFailPrefix + QStringLiteral("Error Domain=ModelGateway Code=2 \"找不到指定的模型\"");
        QTest::newRow("server already running")
            << true << true << kFailPrefix + QStringLiteral("Error Domain=ModelGateway Code=1 \"服务器已在运行\"");
        QTest::newRow("no gateway service")
            << true << false << kFailPrefix + QStringLiteral("Error Domain=ModelGateway Code=4 \"模型网关服务不可用\"");
    }

    void toggleOnFailureSwitchesBackOff()
    {
        QFETCH(bool, modelExists);
        QFETCH(bool, serviceWired);
        QFETCH(QString, expectedLine);
        if (!serviceWired)
            ServiceRegistry::gateway = nullptr;
        // Set for all rows, also where the service is not reached. If the model check were
        // skipped, the first row would log code 1 instead of the expected 2.
        m_gateway->failWith = ErrorInfo{QStringLiteral("ModelGateway"), 1, QStringLiteral("服务器已在运行")};
        AppState& s = fresh();
        const AIModel model = makeModel(QStringLiteral("m"));
        s.setModels({model});
        s.addModelGateway(QStringLiteral("G"), 8080, ModelGateway::OutputType::openai,
                          modelExists ? model.id : QUuid::createUuid(), false);
        const QUuid id = s.modelGateways().first().id;
        const qint64 before = saves();
        LogCapture log;

        s.toggleModelGateway(id);
        QCOMPARE(saves(), before + 1);
        m_store->flush();
        // Looks into the store between the two saves: the gateway is stored as on while its start
        // is still pending. The corrected value arrives only after the event loop has run.
        QVERIFY(storedList<ModelGateway>(QStringLiteral("modelGateways")).first().isEnabled);

        // The switch back is a save of its own, so the toggle costs two in total: one for on and
        // one for off again.
        QTRY_COMPARE(saves(), before + 2);
        QVERIFY(!s.modelGateways().first().isEnabled);
        // The line must match as a whole, not just contain the prefix. On a mismatch the captured
        // lines are printed to show what was logged instead.
        QVERIFY2(log.lines().contains(expectedLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
        QVERIFY(!reload().modelGateways().first().isEnabled);
    }

    // The failed start switches off the gateway it started, found by id, also when the list
    // was reordered before the start ran.
    void toggleFailureFindsTheGatewayById()
    {
        AppState& s = fresh();
        // Neither gateway has an existing model, so the put-off start of B is bound to fail
        // without any help from the fake.
        s.addModelGateway(QStringLiteral("A"), 8080, ModelGateway::OutputType::openai, QUuid::createUuid(), true);
        s.addModelGateway(QStringLiteral("B"), 8081, ModelGateway::OutputType::openai, QUuid::createUuid(), false);
        const ModelGateway a = s.modelGateways().at(0);
        const ModelGateway b = s.modelGateways().at(1);

        s.toggleModelGateway(b.id);
        const ModelGateway bOn = s.modelGateways().at(1);
        QVERIFY(bOn.isEnabled);
        // Swaps the two while the start of B is pending: B moves from index 1 to 0, and A takes
        // over index 1. Had the start remembered the index, its failure would switch off A.
        s.setModelGateways({bOn, a});
        // Read after the reordering, so the one further save expected is the switching off of B.
        const qint64 before = saves();
        QTRY_COMPARE(saves(), before + 1);

        QCOMPARE(s.modelGateways().size(), 2);
        QCOMPARE(s.modelGateways().at(0).id, b.id);
        QVERIFY(!s.modelGateways().at(0).isEnabled);
        QCOMPARE(s.modelGateways().at(1), a); // the gateway now at the old position stays on
        QVERIFY(s.modelGateways().at(1).isEnabled);
    }

    // A gateway removed or switched off again before its start ran gets no server.
    void toggleOnThenOffStartsNothing()
    {
        AppState& s = fresh();
        const AIModel model = makeModel(QStringLiteral("m"));
        s.setModels({model});
        s.addModelGateway(QStringLiteral("G"), 8080, ModelGateway::OutputType::openai, model.id, false);
        s.addModelGateway(QStringLiteral("H"), 8081, ModelGateway::OutputType::openai, model.id, false);
        const QUuid g = s.modelGateways().at(0).id;
        const ModelGateway h = s.modelGateways().at(1);

        // Switched on and off again before the event loop runs. The second call stops the server
        // at once, although none was started yet, which explains the single entry expected in
        // stopped.
        s.toggleModelGateway(g);
        s.toggleModelGateway(g);
        s.toggleModelGateway(h.id);
        // Keeps only the first gateway and so removes H while its start is pending. Replacing the
        // list does not itself call the service.
        s.setModelGateways({s.modelGateways().at(0)});
        const qint64 before = saves();
        QCoreApplication::processEvents(); // runs the posted starts

        QVERIFY(m_gateway->started.isEmpty());
        QCOMPARE(m_gateway->stopped, QList<QUuid>{g});
        // A start that finds its gateway gone or switched off ends without a trace. It counts as
        // no failure, so nothing is switched off and nothing saved.
        QCOMPARE(saves(), before);
        QVERIFY(!s.modelGateways().at(0).isEnabled);
    }

    void toggleUnknownGatewayDoesNothing()
    {
        AppState& s = fresh();
        // Stored as on, so a toggle that took the wrong gateway would call stop and change the
        // flag.
        s.addModelGateway(QStringLiteral("G"), 8080, ModelGateway::OutputType::openai, QUuid::createUuid(), true);
        const QList<ModelGateway> gateways = s.modelGateways();
        const qint64 before = saves();
        s.toggleModelGateway(QUuid::createUuid());
        QCoreApplication::processEvents();
        QCOMPARE(saves(), before);
        QCOMPARE(s.modelGateways(), gateways);
        QVERIFY(m_gateway->started.isEmpty());
        QVERIFY(m_gateway->stopped.isEmpty());
    }

    // Stopping with no gateway service wired only switches off and saves.
    void toggleOffWithoutService()
    {
        // Switching off does not need the service. Only a start reports its absence, as code 4.
        ServiceRegistry::gateway = nullptr;
        AppState& s = fresh();
        s.addModelGateway(QStringLiteral("G"), 8080, ModelGateway::OutputType::openai, QUuid::createUuid(), true);
        const qint64 before = saves();
        s.toggleModelGateway(s.modelGateways().first().id);
        QCOMPARE(saves(), before + 1);
        QVERIFY(!s.modelGateways().first().isEnabled);
    }

    // --- statistics ------------------------------------------------------------------------------------

    void recordStatistics_data()
    {
        QTest::addColumn<std::optional<qint64>>("toolCallCount");
        QTest::addColumn<std::optional<QString>>("toolName");
        // Whether a count per tool name is expected. That needs both the count and the name, as
        // the four combinations show.
        QTest::addColumn<bool>("byName");
        const std::optional<qint64> noCount;
        const std::optional<QString> noName;
        // Count 3 and the name together give the map {"web-search": 3}. With either of them
        // missing there is no map at all, not an empty one.
        QTest::newRow("count and name") << std::optional<qint64>(3) << std::optional<QString>(QStringLiteral("web-search"))
                                        << true;
        QTest::newRow("name without count") << noCount << std::optional<QString>(QStringLiteral("web-search")) << false;
        QTest::newRow("count without name") << std::optional<qint64>(2) << noName << false;
        QTest::newRow("neither") << noCount << noName << false;
    }

    void recordStatistics()
    {
        QFETCH(std::optional<qint64>, toolCallCount);
        QFETCH(std::optional<QString>, toolName);
        QFETCH(bool, byName);
        AppState& s = fresh();
        // Compared against the size at the start, so the test does not depend on a new state
        // having no records.
        const qsizetype count = s.statisticsRecords().size();
        const QUuid modelId = QUuid::createUuid();
        QSignalSpy changed(&s, &AppState::statisticsRecordsChanged);
        const qint64 before = saves();
        const QDateTime start = QDateTime::currentDateTimeUtc();

        s.recordStatistics(StatisticsRecord::RecordType::actionExecuted, modelId, QStringLiteral("gpt"), 100, 20, 2,
                           toolCallCount, toolName);

        QCOMPARE(saves(), before + 1);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(s.statisticsRecords().size(), count + 1);
        const StatisticsRecord r = s.statisticsRecords().last();
        QVERIFY(!r.id.isNull());
        QVERIFY(r.timestamp >= start && r.timestamp <= QDateTime::currentDateTimeUtc());
        QCOMPARE(r.type, StatisticsRecord::RecordType::actionExecuted);
        QCOMPARE(r.modelId, std::optional<QUuid>(modelId));
        QCOMPARE(r.modelName, std::optional<QString>(QStringLiteral("gpt")));
        QCOMPARE(r.inputTokens, std::optional<qint64>(100));
        QCOMPARE(r.outputTokens, std::optional<qint64>(20));
        QCOMPARE(r.memoryCount, std::optional<qint64>(2));
        QCOMPARE(r.toolCallCount, toolCallCount);
        // The row's two optionals are dereferenced only here, since byName is true just for the
        // row that gives both.
        if (byName)
            QCOMPARE(r.toolCallsByName, (std::optional<QMap<QString, qint64>>({{*toolName, *toolCallCount}})));
        else
            QVERIFY(!r.toolCallsByName);
        QCOMPARE(reload().statisticsRecords().last(), r);
    }

    void recordStatisticsLeavesAbsentFieldsAbsent()
    {
        AppState& s = fresh();
        // Only the type is passed. What was not measured has to stay absent, also after the load;
        // a 0 would read as a measured value.
        s.recordStatistics(StatisticsRecord::RecordType::chatCreated);
        const StatisticsRecord r = s.statisticsRecords().last();
        QCOMPARE(r.type, StatisticsRecord::RecordType::chatCreated);
        QVERIFY(!r.modelId && !r.modelName && !r.inputTokens && !r.outputTokens && !r.memoryCount
                && !r.toolCallCount && !r.toolCallsByName);
        QCOMPARE(reload().statisticsRecords().last(), r);
    }

    // One event per answered tool call, each saved, in the order recorded, with its own id.
    void recordStatisticsPerToolCall()
    {
        AppState& s = fresh();
        const qsizetype count = s.statisticsRecords().size();
        const QUuid modelId = QUuid::createUuid();
        // One tool appears twice in a row. That must give two records with {"web-search": 1} each,
        // not one record with a count of 2.
        const QStringList calls{QStringLiteral("web-search"), QStringLiteral("web-search"),
                                QStringLiteral("cmd-execute")};
        const qint64 before = saves();
        for (const QString& name : calls)
            s.recordStatistics(StatisticsRecord::RecordType::messageExchange, modelId, QStringLiteral("gpt"),
                               std::nullopt, std::nullopt, std::nullopt, 1, name);
        QCOMPARE(saves(), before + 3);
        // Cuts off whatever was there before, so index i in added belongs to index i in calls.
        const QList<StatisticsRecord> added = s.statisticsRecords().mid(count);
        QCOMPARE(added.size(), 3);
        QSet<QUuid> ids;
        for (qsizetype i = 0; i < added.size(); ++i) {
            ids.insert(added.at(i).id);
            QCOMPARE(added.at(i).type, StatisticsRecord::RecordType::messageExchange);
            QCOMPARE(added.at(i).toolCallCount, std::optional<qint64>(1));
            QCOMPARE(added.at(i).toolCallsByName, (std::optional<QMap<QString, qint64>>({{calls.at(i), 1}})));
            // Not strictly rising: records made in the same millisecond have equal timestamps, so
            // equality has to be allowed.
            if (i > 0)
                QVERIFY(added.at(i - 1).timestamp <= added.at(i).timestamp);
        }
        // A set drops duplicates, so three entries mean three different ids.
        QCOMPARE(ids.size(), 3);
        QCOMPARE(reload().statisticsRecords().mid(count), added);
    }

    // While initialising the event is kept but nothing is written; the next save writes it.
    void recordStatisticsWhileInitialising()
    {
        AppState& s = fresh();
        // Empties what is pending before the stored list is read, so the value taken as the
        // baseline is settled.
        m_store->flush();
        const QList<StatisticsRecord> stored = storedList<StatisticsRecord>(QStringLiteral("statisticsRecords"));
        s.setIsInitializing(true);
        const qint64 before = saves();
        s.recordStatistics(StatisticsRecord::RecordType::chatCreated);
        // The record is in memory, but neither the counter nor the store may move while the flag
        // is set.
        QCOMPARE(saves(), before);
        QCOMPARE(storedList<StatisticsRecord>(QStringLiteral("statisticsRecords")), stored);
        s.setIsInitializing(false);
        // Clearing the flag is followed by an explicit save. That save writes the complete list,
        // so the event recorded in the meantime is not lost.
        s.saveData();
        QCOMPARE(storedList<StatisticsRecord>(QStringLiteral("statisticsRecords")), s.statisticsRecords());
    }

    void isStatisticsRecordInRange_data()
    {
        // Milliseconds since the epoch, turned into a time with at() just like the two ends of the
        // period.
        QTest::addColumn<qint64>("timestamp");
        QTest::addColumn<bool>("expected");
        // The period is [10 000, 20 000) ms.
        QTest::newRow("at the start") << qint64(10000) << true;
        QTest::newRow("inside") << qint64(15000) << true;
        QTest::newRow("just before the end") << qint64(19999) << true;
        // The end does not belong to the period. With adjoining periods a record at 20 000 ms
        // therefore counts in the later one only and not in both.
        QTest::newRow("at the end") << qint64(20000) << false;
        QTest::newRow("before the start") << qint64(9999) << false;
        QTest::newRow("after the end") << qint64(25000) << false;
    }

    void isStatisticsRecordInRange()
    {
        QFETCH(qint64, timestamp);
        QFETCH(bool, expected);
        // The check is a static function of record and period, so this test needs neither a state
        // object nor a store.
        StatisticsRecord r;
        r.id = QUuid::createUuid();
        r.timestamp = at(timestamp);
        QCOMPARE(AppState::isStatisticsRecordInRange(r, at(10000), at(20000)), expected);
    }

    // --- secrets -----------------------------------------------------------------------------------------

    // The operations that handle tokens, agent environments and cookies print none of them.
    void noSecretIsPrinted()
    {
        // Created before the state, so that output made while the state is set up is searched as
        // well.
        LogCapture log;
        AppState& s = fresh();
        // Every secret in this test contains the word "topsecret". One search at the end then
        // covers the model token, the environment value, the embedding token, the cookie and the
        // stored value.
        s.addModel(QStringLiteral("m"), QStringLiteral("https://a.example"), AIModel::ModelType::openai,
                   QStringLiteral("x"), QStringLiteral("sk-topsecret"), {}, {}, {}, true, false, std::nullopt, {},
                   true);
        s.addACPClient(QStringLiteral("agent"), {}, {{QStringLiteral("API_KEY"), QStringLiteral("env-topsecret")}});
        s.deleteACPClient(s.acpClients().first().id);
        s.setEmbeddingModel(QStringLiteral("e"), {}, EmbeddingModel::ModelType::custom, {},
                            QStringLiteral("emb-topsecret"));
        s.addWebsiteConnection(QStringLiteral("example.com"));
        s.connectWebsite(s.websiteConnections().first().id, {cookie("sid", "cookie-topsecret", QStringLiteral("example.com"))},
                         {{QStringLiteral("t"), QStringLiteral("storage-topsecret")}});
        s.addModelGateway(QStringLiteral("G"), 8080, ModelGateway::OutputType::openai, s.models().first().id, false);
        m_gateway->failWith = ErrorInfo{QStringLiteral("ModelGateway"), 1, QStringLiteral("服务器已在运行")};
        // The failing start is there to produce a log line from a path that handles a model with a
        // token.
        s.toggleModelGateway(s.modelGateways().first().id);
        QTRY_VERIFY(!s.modelGateways().first().isEnabled);
        // Shows that the capture really collected output. Without this check the search below
        // would also pass on an empty log.
        QVERIFY(log.contains(kFailPrefix));
        QVERIFY(!log.contains(QStringLiteral("topsecret")));
    }
};

// The class is declared with Q_OBJECT in a .cpp file, so the generated .moc has to be included
// here after it; without it the build fails for want of the class's meta-object code.
TEGU_TEST_MAIN(TestAppStateConfigOps)
#include "test_app_state_config_ops.moc"
