// Saving the state to the store and loading it back: the fallbacks of loading, the
// backups of values that cannot be read, removed keys, the agent repairs, a whole round
// trip through a new process, and that a save rewrites only what changed.

#include "app_state_test_support.h"
#include "common/records.h"
#include "common/test_main.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "platform/user_defaults_test_support.h"
#include "state/app_state.h"
#include "state/json_codec.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <cmath>
#include <cstring>
#include <limits>

using namespace tegu;
using tegu::test::at;
using tegu::test::backupKeys;

namespace {

const char* kChildEnv = "TEGU_APPSTATE_ROUNDTRIP_STORE";
// The first process's caches folder, so that both list the same default skills folder.
const char* kChildCacheEnv = "TEGU_APPSTATE_ROUNDTRIP_CACHE";

QUuid uuid(const char* text)
{
    return QUuid::fromString(QLatin1String(text));
}

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

template <typename T>
QByteArray compactList(const QList<T>& list)
{
    return json::encodeList(list);
}

AIModel model(const QString& name, const QString& modelName = QStringLiteral("gpt"))
{
    AIModel m;
    m.id = QUuid::createUuid();
    m.name = name;
    m.address = QStringLiteral("https://example.invalid/v1/chat/completions");
    m.model = modelName;
    m.token = QStringLiteral("sk-test");
    m.supports = {QStringLiteral("text"), QStringLiteral("image")};
    m.outputs = {QStringLiteral("text")};
    return m;
}

ACPClient acpClient(const char* id)
{
    ACPClient c;
    c.id = uuid(id);
    c.clientName = QStringLiteral("agent");
    return c;
}

CustomTTSSettings ttsService()
{
    return CustomTTSSettings{uuid("5A0E6C4B-9D4E-4C1B-8A3F-0E2D7B6C5A41"), QStringLiteral("语音"),
                             QStringLiteral("https://tts.invalid"), QStringLiteral("token"),
                             QStringLiteral(R"({"t":"{{text}}"})"), QStringLiteral("data.url"),
                             QStringLiteral("a,b"), QStringLiteral("c")};
}

// A PNG-sized payload, as attached images are kept inline in messages.
QString inlineImage(int bytes)
{
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(QByteArray(bytes, 'x').toBase64());
}

Message richMessage(int i)
{
    Message m(QUuid::createUuid(), i % 2 ? Message::MessageRole::assistant : Message::MessageRole::user,
              QStringLiteral("消息 %1 with \"quotes\" and \\ and\nlines").arg(i), std::nullopt,
              at(1700000000000 + i * 1000));
    if (i % 2) {
        m.reasoningContent = QStringLiteral("thinking");
        m.inputTokens = 10 + i;
        m.outputTokens = 20;
        m.duration = 1.25;
        m.firstResponseTime = at(1700000000500 + i * 1000);
        Message::ToolCallInfo call;
        call.id = QUuid::createUuid();
        call.toolName = QStringLiteral("web-search");
        call.query = QStringLiteral("q");
        call.infos = QMap<QString, QString>{{QStringLiteral("messageid"), QStringLiteral("call_1")}};
        call.confirmationState = Message::ToolCallInfo::ConfirmationState::approved;
        m.toolCalls = QList<Message::ToolCallInfo>{call};
        m.parsedMarkdownJSON = QStringLiteral(R"([{"type":"paragraph"}])");
    } else {
        m.images = QStringList{inlineImage(300)};
        m.modelId = QUuid::createUuid();
    }
    return m;
}

ChatSession chatSession(const QString& title, int messages)
{
    ChatSession s = test::session(title);
    s.systemPrompt = QStringLiteral("be brief");
    s.toolDepth = 0;
    s.selectedToolIds = {QStringLiteral("web-search"), QStringLiteral("web-content"), QStringLiteral("skills")};
    s.selectedMemoryLibraryIds = {QUuid::createUuid(), QUuid::createUuid()};
    for (int i = 0; i < messages; ++i)
        s.messages.append(richMessage(i));
    return s;
}

// Gives every persisted property a value other than its initial one, and the memory-only
// ones too (they must not come back).
void populate(AppState& s)
{
    const ACPClient agent = acpClient("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    AIModel mirror = model(QStringLiteral("acp-1B4E28BA-2FA1-11D2-883F-0016D3CCA427"),
                           QStringLiteral("acp-1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
    mirror.type = AIModel::ModelType::custom;
    AIModel main = model(QStringLiteral("main"));
    main.isDefault = true;
    main.contextLength = 128000;
    s.setModels({main, mirror});
    s.setAcpClients({agent});

    Action action;
    action.id = QUuid::createUuid();
    action.name = QStringLiteral("daily");
    action.messages = {richMessage(0)};
    action.createdAt = at(1700000000000);
    ActionTrigger trigger;
    trigger.id = QUuid::createUuid();
    trigger.cronExpression = QStringLiteral("0 9 * * *");
    trigger.createdAt = at(1700000000000);
    action.triggers = {trigger};
    s.setActions({action});

    Memory memory;
    memory.id = QUuid::createUuid();
    memory.content = QStringLiteral("记住这个");
    memory.embedding = QList<double>{0.25, -0.5};
    memory.createdAt = at(1700000000000);
    memory.updatedAt = at(1700000001000);
    s.setMemories({memory});
    s.setMemoryLibraries({MemoryLibrary{QUuid::createUuid(), QStringLiteral("lib"), {memory.id}, true}});
    s.setMessages({richMessage(1)});
    s.setChatSessions({chatSession(QStringLiteral("one"), 5), chatSession(QStringLiteral("two"), 0)});
    s.setCurrentSessionId(s.chatSessionAt(1).id);
    EmbeddingModel embedding;
    embedding.id = QUuid::createUuid();
    embedding.name = QStringLiteral("embed");
    embedding.model = QStringLiteral("text-embedding");
    s.setEmbeddingModel(embedding);
    StatisticsRecord record;
    record.id = QUuid::createUuid();
    record.timestamp = at(1700000000000);
    record.type = StatisticsRecord::RecordType::toolCall;
    record.toolCallsByName = QMap<QString, qint64>{{QStringLiteral("web-search"), 2}};
    s.setStatisticsRecords({record});
    SearchEngine engine;
    engine.id = QStringLiteral("tavily");
    engine.name = QStringLiteral("Tavily");
    engine.engineType = SearchEngine::EngineType::tavily;
    engine.apiToken = QStringLiteral("tvly");
    engine.isEnabled = true;
    s.setSearchEngines({engine});
    Tool tool;
    tool.id = QStringLiteral("web-content");
    tool.name = QStringLiteral("网页内容");
    tool.isEnabled = true;
    tool.maxContentLength = 3000;
    tool.source = Tool::ToolSource::builtin();
    s.setTools({tool});
    WebsiteConnection connection;
    connection.id = QUuid::createUuid();
    connection.domain = QStringLiteral("example.invalid");
    connection.localStorage = {{QStringLiteral("k"), QStringLiteral("v")}};
    connection.createdAt = at(1700000000000);
    s.setWebsiteConnections({connection});
    s.setModelGateways({ModelGateway{QUuid::createUuid(), QStringLiteral("gw"), 8080,
                                     ModelGateway::OutputType::anthropic, main.id, true}});
    NetworkProxy proxy;
    proxy.isEnabled = true;
    proxy.proxyType = NetworkProxy::ProxyType::socks5;
    proxy.address = QStringLiteral("127.0.0.1");
    proxy.port = QStringLiteral("1080");
    proxy.ignoreList = QStringLiteral("*.local");
    s.setNetworkProxy(proxy);
    FileDirectory folder;
    folder.id = QUuid::createUuid();
    folder.alias = QStringLiteral("docs");
    folder.path = QStringLiteral("/tmp/docs");
    folder.createdAt = at(1700000000000);
    folder.bookmarkData = QByteArray("/tmp/docs");
    s.setFileDirectories({folder});
    s.setFileOperationConfig(FileOperationConfig{{QStringLiteral(".git")}});
    MCPService service;
    service.id = QUuid::createUuid();
    service.name = QStringLiteral("mcp");
    service.url = QStringLiteral("http://127.0.0.1:9/mcp");
    service.isConnected = true;
    service.createdAt = at(1700000000000);
    service.headers = QMap<QString, QString>{{QStringLiteral("Authorization"), QStringLiteral("Bearer x")}};
    MCPTool mcpTool;
    mcpTool.id = MCPTool::makeId(service.id, QStringLiteral("echo"));
    mcpTool.serviceId = service.id;
    mcpTool.name = QStringLiteral("echo");
    mcpTool.inputSchema = QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}};
    service.tools = {mcpTool};
    s.setMCPServices({service});
    SkillDirectory skills;
    skills.id = QUuid::createUuid();
    skills.path = QStringLiteral("/tmp/skills");
    skills.createdAt = at(1700000000000);
    s.setSkillDirectories(QList<SkillDirectory>(s.skillDirectories()) << skills); // after the default folder
    s.setQuickPhrases({QuickPhrase{QUuid::createUuid(), QStringLiteral("hi"), QStringLiteral("你好"),
                                   at(1700000000000), at(1700000000000)}});
    s.setTaskManagementEnabled(false);
    s.setTheme(AppState::Theme::system);
    s.setLanguage(AppState::Language::english);
    s.setUiMode(AppState::UIMode::compact);
    s.setCheckForUpdatesEnabled(false);
    s.setLastUpdateCheckDate(at(1700000123456));
    s.setMaxCallDepth(25);
    s.setIsTextToSpeechEnabled(false);
    s.setTtsProvider(AppState::TTSProvider::custom);
    s.setCnVoiceIdentifier(QStringLiteral("zh-voice"));
    s.setEnVoiceIdentifier(QStringLiteral("en-voice"));
    s.setCnSpeechRate(0.25);
    s.setEnSpeechRate(0.75);
    s.setCnSpeechVolume(0.5);
    s.setEnSpeechVolume(0.125);
    s.setCustomTTSSettings({ttsService()});
    s.setSelectedCustomTTSId(ttsService().id);
    s.setAutoShowSessionFiles(true);
    s.setParallelChatEnabled(true);
    s.setAutoRetryEnabled(false);
    s.setAutoRetryCount(4);
    s.setGroupChatReplyMode(AppState::GroupChatReplyMode::arbitration);
    s.setArbitrationModelMode(AppState::ArbitrationModelMode::custom);
    s.setCustomArbitrationModelId(main.id);
    s.setAnonymousAnalyticsEnabled(false);

    s.setContentRenderMode(AppState::ContentRenderMode::raw);
    s.setSessionTokenLimit(5);
    s.setSearchResultCount(9);
    s.setSearchExcludedHostnames(QStringLiteral("a.example"));
    s.setSelectedModelId(main.id);
    s.setRequestedTabIndex(2);
}

QJsonValue idValue(const std::optional<QUuid>& id)
{
    return id ? QJsonValue(json::uuidText(*id)) : QJsonValue();
}

// Every property as JSON, persisted ones and memory-only ones apart.
QJsonObject dump(const AppState& s)
{
    QJsonObject p;
    p[QStringLiteral("models")] = json::Writer::toArray(s.models());
    p[QStringLiteral("actions")] = json::Writer::toArray(s.actions());
    p[QStringLiteral("memories")] = json::Writer::toArray(s.memories());
    p[QStringLiteral("memoryLibraries")] = json::Writer::toArray(s.memoryLibraries());
    p[QStringLiteral("messages")] = json::Writer::toArray(s.messages());
    p[QStringLiteral("chatSessions")] = json::Writer::toArray(s.chatSessions());
    p[QStringLiteral("currentSessionId")] = idValue(s.currentSessionId());
    p[QStringLiteral("embeddingModel")] = s.embeddingModel() ? QJsonValue(s.embeddingModel()->toJson()) : QJsonValue();
    p[QStringLiteral("statisticsRecords")] = json::Writer::toArray(s.statisticsRecords());
    p[QStringLiteral("searchEngines")] = json::Writer::toArray(s.searchEngines());
    p[QStringLiteral("tools")] = json::Writer::toArray(s.tools());
    p[QStringLiteral("websiteConnections")] = json::Writer::toArray(s.websiteConnections());
    p[QStringLiteral("networkProxy")] = s.networkProxy().toJson();
    p[QStringLiteral("fileDirectories")] = json::Writer::toArray(s.fileDirectories());
    p[QStringLiteral("fileOperationConfig")] = s.fileOperationConfig().toJson();
    p[QStringLiteral("mcpServices")] = json::Writer::toArray(s.mcpServices());
    p[QStringLiteral("acpClients")] = json::Writer::toArray(s.acpClients());
    p[QStringLiteral("skillDirectories")] = json::Writer::toArray(s.skillDirectories());
    p[QStringLiteral("modelGateways")] = json::Writer::toArray(s.modelGateways());
    p[QStringLiteral("taskManagementEnabled")] = s.taskManagementEnabled();
    p[QStringLiteral("theme")] = AppState::rawValue(s.theme());
    p[QStringLiteral("language")] = AppState::rawValue(s.language());
    p[QStringLiteral("uiMode")] = AppState::rawValue(s.uiMode());
    p[QStringLiteral("checkForUpdatesEnabled")] = s.checkForUpdatesEnabled();
    p[QStringLiteral("lastUpdateCheckDate")] =
        s.lastUpdateCheckDate() ? QJsonValue(double(s.lastUpdateCheckDate()->toMSecsSinceEpoch())) : QJsonValue();
    p[QStringLiteral("maxCallDepth")] = s.maxCallDepth();
    p[QStringLiteral("isTextToSpeechEnabled")] = s.isTextToSpeechEnabled();
    p[QStringLiteral("ttsProvider")] = AppState::rawValue(s.ttsProvider());
    p[QStringLiteral("cnVoiceIdentifier")] = s.cnVoiceIdentifier();
    p[QStringLiteral("enVoiceIdentifier")] = s.enVoiceIdentifier();
    p[QStringLiteral("cnSpeechRate")] = s.cnSpeechRate();
    p[QStringLiteral("enSpeechRate")] = s.enSpeechRate();
    p[QStringLiteral("cnSpeechVolume")] = s.cnSpeechVolume();
    p[QStringLiteral("enSpeechVolume")] = s.enSpeechVolume();
    p[QStringLiteral("customTTSSettings")] = json::Writer::toArray(s.customTTSSettings());
    p[QStringLiteral("selectedCustomTTSId")] = idValue(s.selectedCustomTTSId());
    p[QStringLiteral("autoShowSessionFiles")] = s.autoShowSessionFiles();
    p[QStringLiteral("parallelChatEnabled")] = s.parallelChatEnabled();
    p[QStringLiteral("autoRetryEnabled")] = s.autoRetryEnabled();
    p[QStringLiteral("autoRetryCount")] = s.autoRetryCount();
    p[QStringLiteral("groupChatReplyMode")] = AppState::rawValue(s.groupChatReplyMode());
    p[QStringLiteral("arbitrationModelMode")] = AppState::rawValue(s.arbitrationModelMode());
    p[QStringLiteral("customArbitrationModelId")] = idValue(s.customArbitrationModelId());
    p[QStringLiteral("quickPhrases")] = json::Writer::toArray(s.quickPhrases());
    p[QStringLiteral("anonymousAnalyticsEnabled")] = s.anonymousAnalyticsEnabled();

    QJsonObject m;
    m[QStringLiteral("contentRenderMode")] = AppState::rawValue(s.contentRenderMode());
    m[QStringLiteral("requestedTabIndex")] = s.requestedTabIndex() ? QJsonValue(*s.requestedTabIndex()) : QJsonValue();
    m[QStringLiteral("requestedSettingsSection")] =
        s.requestedSettingsSection() ? QJsonValue(*s.requestedSettingsSection()) : QJsonValue();
    m[QStringLiteral("isSwitchingSession")] = s.isSwitchingSession();
    m[QStringLiteral("selectedModelId")] = idValue(s.selectedModelId());
    m[QStringLiteral("selectedMemoryLibraryId")] = idValue(s.selectedMemoryLibraryId());
    m[QStringLiteral("sessionTokenLimit")] = s.sessionTokenLimit();
    m[QStringLiteral("searchResultCount")] = s.searchResultCount();
    m[QStringLiteral("searchExcludedHostnames")] = s.searchExcludedHostnames();

    return QJsonObject{{QStringLiteral("persisted"), p}, {QStringLiteral("memory"), m}};
}

// A row written behind the store's back, with bytes its setters would never write.
struct RawRow {
    int kind = 0;
    QByteArray bytes;
};

} // namespace
Q_DECLARE_METATYPE(RawRow)
namespace {

bool isRaw(const QVariant& v) { return v.metaType() == QMetaType::fromType<RawRow>(); }

void put(UserDefaults& store, const QString& key, const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::QByteArray:
        store.setData(key, v.toByteArray());
        break;
    case QMetaType::QString:
        store.setString(key, v.toString());
        break;
    case QMetaType::Bool:
        store.setBool(key, v.toBool());
        break;
    case QMetaType::LongLong:
        store.setInteger(key, v.toLongLong());
        break;
    case QMetaType::Double:
        store.setDouble(key, v.toDouble());
        break;
    case QMetaType::QDateTime:
        store.setDate(key, v.toDateTime());
        break;
    default:
        QTest::qFail("unsupported stored kind", __FILE__, __LINE__);
    }
}

// A store at path holding v under key.
void prepare(const QString& path, const QString& key, const QVariant& v)
{
    {
        UserDefaults store(path);
        if (!isRaw(v))
            put(store, key, v);
    }
    if (isRaw(v)) {
        const RawRow row = v.value<RawRow>();
        const QByteArray sql = "INSERT OR REPLACE INTO defaults (key, kind, value) VALUES ('" + key.toUtf8() + "', "
            + QByteArray::number(row.kind) + ", X'" + row.bytes.toHex() + "')";
        QVERIFY(test::execSql(path, sql.constData()));
    }
}

QVariant storedValue(const UserDefaults& store, const QString& key);

// Whether the backup holds the stored value: byte for byte on disk for a raw row.
bool backupHolds(UserDefaults& store, const QString& backupKey, const QVariant& stored)
{
    if (!isRaw(stored))
        return storedValue(store, backupKey) == stored;
    store.flush();
    const test::DiskRow row = test::readDisk(store.filePath()).value(backupKey);
    return row.kind == stored.value<RawRow>().kind && row.value == stored.value<RawRow>().bytes;
}

// The stored value of a key in the same form put() takes.
QVariant storedValue(const UserDefaults& store, const QString& key)
{
    const auto kind = store.kind(key);
    if (!kind)
        return {};
    switch (*kind) {
    case UserDefaults::Kind::Data:
        return *store.data(key);
    case UserDefaults::Kind::Text:
        return *store.string(key);
    case UserDefaults::Kind::Bool:
        return *store.boolean(key);
    case UserDefaults::Kind::Int:
        return QVariant::fromValue(*store.integer(key));
    case UserDefaults::Kind::Double:
        return *store.doubleValue(key);
    case UserDefaults::Kind::Date:
        return *store.date(key);
    }
    return {};
}

// What the test looks at after loading: a property, or the size of a list.
QVariant observe(const AppState& s, const QString& what)
{
    if (what == QLatin1String("models.count"))
        return QVariant::fromValue(s.models().size());
    if (what == QLatin1String("chatSessions.count"))
        return QVariant::fromValue(s.chatSessionCount());
    if (what == QLatin1String("customTTSSettings.count"))
        return QVariant::fromValue(s.customTTSSettings().size());
    if (what == QLatin1String("fileOperationConfig.rules"))
        return s.fileOperationConfig().exclusionRules;
    return s.property(what.toLatin1().constData());
}

} // namespace

class TestAppStatePersistence : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_count = 0;

    QString newStorePath() { return m_dir.filePath(QStringLiteral("store%1.sqlite3").arg(++m_count)); }

private Q_SLOTS:
    void emptyStoreLoadsDefaultsAndWritesOnlyUIMode()
    {
        LogCapture log;
        UserDefaults store(newStorePath());
        AppState s(store, AppState::Initialisation::loadOnly);
        QCOMPARE(store.keys(), QStringList{QStringLiteral("uiMode")});
        QCOMPARE(store.string(QStringLiteral("uiMode")), QStringLiteral("常规模式"));
        QVERIFY(log.lines().contains(QStringLiteral("Saved uiMode string from UserDefaults: nil")));
        QVERIFY(log.lines().contains(QStringLiteral("Failed to decode uiMode, using default: .regular")));
    }

    void uiModeRepair_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<AppState::UIMode>("expected");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("rewritten");
        QTest::newRow("raw value") << QVariant(QStringLiteral("简洁模式")) << AppState::UIMode::compact
                                   << QStringLiteral("Successfully decoded uiMode: compact") << false;
        QTest::newRow("case name") << QVariant(QStringLiteral("compact")) << AppState::UIMode::regular
                                   << QStringLiteral("Failed to decode uiMode, using default: .regular") << true;
        QTest::newRow("other kind") << QVariant(qint64(1)) << AppState::UIMode::regular
                                    << QStringLiteral("Saved uiMode string from UserDefaults: nil") << true;
        QTest::newRow("3 bytes that are no UTF-8")
            << QVariant::fromValue(RawRow{1, QByteArray("\xff\x00\xc3", 3)}) << AppState::UIMode::regular
            << QStringLiteral("Failed to decode uiMode, using default: .regular") << true;
        QTest::newRow("3 bytes of data") << QVariant::fromValue(RawRow{0, QByteArray("\x01\x02\x03", 3)})
                                         << AppState::UIMode::regular
                                         << QStringLiteral("Saved uiMode string from UserDefaults: nil") << true;
    }

    // A value replaced at loading is kept under a backup key first, in the same write.
    void uiModeRepair()
    {
        QFETCH(QVariant, stored);
        QFETCH(AppState::UIMode, expected);
        QFETCH(QString, line);
        QFETCH(bool, rewritten);
        const QString path = newStorePath();
        prepare(path, QStringLiteral("uiMode"), stored);
        UserDefaults store(path);
        LogCapture log;
        AppState s(store, AppState::Initialisation::loadOnly);
        QCOMPARE(s.uiMode(), expected);
        QVERIFY2(log.lines().contains(line), qPrintable(log.lines().join(QLatin1Char('\n'))));
        if (rewritten)
            QCOMPARE(storedValue(store, QStringLiteral("uiMode")), QVariant(QStringLiteral("常规模式")));
        else
            QCOMPARE(storedValue(store, QStringLiteral("uiMode")), stored);
        const QStringList backups = backupKeys(store, QStringLiteral("uiMode"));
        QCOMPARE(backups.size(), rewritten ? 1 : 0);
        if (rewritten) {
            QVERIFY(backupHolds(store, backups.first(), stored));
            QVERIFY(log.contains(QStringLiteral("[AppState] ❌")) && log.contains(backups.first()));
        }
        s.saveData();
        QCOMPARE(backupKeys(store, QStringLiteral("uiMode")).size(), rewritten ? 1 : 0);
    }

    void loadFallbacks_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("observed");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QVariant>("backedUp"); // invalid: the whole stored value

        const QUuid id = uuid("8C1F9D2E-3A4B-4C5D-8E6F-7A8B9C0D1E2F");
        auto row = [](const char* name, const char* key, QVariant stored, const char* observed, QVariant expected,
                      bool backup, QVariant backedUp = {}) {
            QTest::newRow(name) << QString::fromLatin1(key) << stored << QString::fromLatin1(observed) << expected
                                << backup << backedUp;
        };
        auto noId = QVariant::fromValue(std::optional<QUuid>());

        row("theme raw value", "theme", QStringLiteral("暗色"), "theme", QVariant::fromValue(AppState::Theme::dark),
            false);
        row("theme case name", "theme", QStringLiteral("dark"), "theme", QVariant::fromValue(AppState::Theme::light),
            true);
        row("theme as integer", "theme", qint64(1), "theme", QVariant::fromValue(AppState::Theme::light), true);
        row("language", "language", QStringLiteral("English"), "language",
            QVariant::fromValue(AppState::Language::english), false);
        row("maxCallDepth integer", "maxCallDepth", qint64(12), "maxCallDepth", qint64(12), false);
        row("maxCallDepth as text", "maxCallDepth", QStringLiteral("12"), "maxCallDepth", qint64(10), true);
        row("cnSpeechRate as integer", "cnSpeechRate", qint64(1), "cnSpeechRate", 0.5, true);
        row("autoRetryEnabled false", "autoRetryEnabled", false, "autoRetryEnabled", false, false);
        row("autoRetryEnabled as integer", "autoRetryEnabled", qint64(0), "autoRetryEnabled", true, true);
        row("cnVoiceIdentifier as data", "cnVoiceIdentifier", QByteArray("v"), "cnVoiceIdentifier",
            AppState::kDefaultCnVoice, true);
        row("currentSessionId", "currentSessionId", json::uuidText(id), "currentSessionId",
            QVariant::fromValue(std::optional<QUuid>(id)), false);
        row("currentSessionId lower case", "currentSessionId", json::uuidText(id).toLower(), "currentSessionId",
            QVariant::fromValue(std::optional<QUuid>(id)), false);
        row("currentSessionId not a UUID", "currentSessionId", QStringLiteral("session-1"), "currentSessionId", noId,
            true);
        row("currentSessionId in braces", "currentSessionId", QStringLiteral("{") + json::uuidText(id) + "}",
            "currentSessionId", noId, true);
        row("selectedCustomTTSId as data", "selectedCustomTTSId", json::uuidText(id).toUtf8(), "selectedCustomTTSId",
            noId, true);
        row("lastUpdateCheckDate", "lastUpdateCheckDate", at(1700000000123), "lastUpdateCheckDate",
            QVariant::fromValue(std::optional<QDateTime>(at(1700000000123))), false);
        row("lastUpdateCheckDate as text", "lastUpdateCheckDate", QStringLiteral("2024-01-01"),
            "lastUpdateCheckDate", QVariant::fromValue(std::optional<QDateTime>()), true);
        QByteArray farAway(8, Qt::Uninitialized); // seconds as a little-endian double, as the store keeps dates
        const double seconds = 1e300;
        quint64 bits;
        std::memcpy(&bits, &seconds, sizeof bits);
        qToLittleEndian<quint64>(bits, farAway.data());
        row("lastUpdateCheckDate beyond any date", "lastUpdateCheckDate", QVariant::fromValue(RawRow{5, farAway}),
            "lastUpdateCheckDate", QVariant::fromValue(std::optional<QDateTime>()), true);

        row("groupChatReplyMode capitalised", "groupChatReplyMode", QStringLiteral("Auto"), "groupChatReplyMode",
            QVariant::fromValue(AppState::GroupChatReplyMode::automatic), true);
        row("arbitrationModelMode", "arbitrationModelMode", QStringLiteral("custom"), "arbitrationModelMode",
            QVariant::fromValue(AppState::ArbitrationModelMode::custom), false);
        row("ttsProvider", "ttsProvider", QStringLiteral("自定义 TTS 服务"), "ttsProvider",
            QVariant::fromValue(AppState::TTSProvider::custom), false);

        const QJsonObject goodModel = model(QStringLiteral("m")).toJson();
        QJsonObject badModel = goodModel;
        badModel[QStringLiteral("type")] = QStringLiteral("openai"); // the case name, not the raw value
        row("models", "models", compact(goodModel).prepend('[').append(']'), "models.count", qsizetype(1), false);
        row("models with one bad element", "models",
            QByteArray("[" + compact(goodModel) + "," + compact(badModel) + "]"), "models.count", qsizetype(1), true,
            compact(badModel));
        row("models not JSON", "models", QByteArray("[{\"id\":"), "models.count", qsizetype(0), true);
        row("models as text", "models", QStringLiteral("[]"), "models.count", qsizetype(0), true);

        QJsonObject untitled = chatSession(QStringLiteral("t"), 1).toJson();
        untitled.remove(QStringLiteral("title"));
        row("session without title", "chatSessions",
            QByteArray("[" + compact(chatSession(QStringLiteral("ok"), 2).toJson()) + "," + compact(untitled) + "]"),
            "chatSessions.count", qsizetype(1), true, compact(untitled));
        row("sessions not an array", "chatSessions", QByteArray("{}"), "chatSessions.count", qsizetype(0), true);
        row("sessions", "chatSessions", compactList(QList<ChatSession>{chatSession(QStringLiteral("ok"), 2)}),
            "chatSessions.count", qsizetype(1), false);
        const QByteArray one = compact(chatSession(QStringLiteral("ok"), 1).toJson());
        ChatSession trickySession = chatSession(QStringLiteral("a\"]},{\\\"[ x"), 1);
        trickySession.messages.first().content = QStringLiteral("}]\\\"");
        const QByteArray tricky = compact(trickySession.toJson());
        row("sessions with blanks around", "chatSessions", QByteArray(" \n[ " + one + " ,\n\t" + tricky + " ]\r\n"),
            "chatSessions.count", qsizetype(2), false);
        row("sessions empty with blanks", "chatSessions", QByteArray(" [ \n ] "), "chatSessions.count", qsizetype(0),
            false);
        row("sessions followed by text", "chatSessions", QByteArray("[" + one + "] x"), "chatSessions.count",
            qsizetype(0), true);
        row("sessions without a comma", "chatSessions", QByteArray("[" + one + " " + one + "]"),
            "chatSessions.count", qsizetype(0), true, QByteArray(one + " " + one));
        row("sessions with a trailing comma", "chatSessions", QByteArray("[" + one + ",]"), "chatSessions.count",
            qsizetype(0), true);
        row("sessions not closed", "chatSessions", QByteArray("[" + one), "chatSessions.count", qsizetype(0), true);
        row("sessions empty data", "chatSessions", QByteArray(""), "chatSessions.count", qsizetype(0), true);
        row("session that is a number", "chatSessions", QByteArray("[" + one + ",1]"), "chatSessions.count",
            qsizetype(1), true, QByteArray("1"));

        QJsonObject proxy = NetworkProxy{}.toJson();
        proxy.remove(QStringLiteral("ignoreList"));
        row("networkProxy missing a key", "networkProxy", compact(proxy), "networkProxy",
            QVariant::fromValue(NetworkProxy{}), true);
        row("embeddingModel not an object", "embeddingModel", QByteArray("[]"), "embeddingModel",
            QVariant::fromValue(std::optional<EmbeddingModel>()), true);
        row("fileOperationConfig", "fileOperationConfig", QByteArray(R"({"exclusionRules":["a"]})"),
            "fileOperationConfig.rules", QStringList{QStringLiteral("a")}, false);

        const QJsonObject tts = ttsService().toJson();
        QJsonObject ttsWithout = tts;
        ttsWithout.remove(QStringLiteral("enVoices"));
        row("customTTSSettings list", "customTTSSettings", compact(tts).prepend('[').append(']'),
            "customTTSSettings.count", qsizetype(1), false);
        row("customTTSSettings single object", "customTTSSettings", compact(tts), "customTTSSettings.count",
            qsizetype(1), false);
        row("customTTSSettings object lacking a key", "customTTSSettings", compact(ttsWithout),
            "customTTSSettings.count", qsizetype(0), true);
    }

    // A key that is missing or holds nothing usable gives the initial value; a value that
    // could not be used survives the first save under a backup key, with one line about it.
    void loadFallbacks()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QString, observed);
        QFETCH(QVariant, expected);
        QFETCH(bool, backup);
        QFETCH(QVariant, backedUp);

        const QString path = newStorePath();
        prepare(path, key, stored);
        UserDefaults store(path);
        AppState s(store, AppState::Initialisation::loadOnly);
        const QVariant actual = observe(s, observed);
        QVERIFY2(actual == expected, qPrintable(QStringLiteral("%1: got %2").arg(observed, actual.toString())));
        QVERIFY(backupKeys(store, key).isEmpty()); // loading itself writes no backup

        LogCapture log;
        s.saveData();
        const QStringList backups = backupKeys(store, key);
        QCOMPARE(backups.size(), backup ? 1 : 0);
        QCOMPARE(s.lastSaveStats().backupsWritten, backup ? 1 : 0);
        if (backup) {
            QVERIFY(backupHolds(store, backups.first(), backedUp.isValid() ? backedUp : stored));
            const QStringList lines = log.lines();
            QVERIFY(std::any_of(lines.cbegin(), lines.cend(), [&](const QString& l) {
                return l.startsWith(QStringLiteral("[AppState] ❌")) && l.contains(backups.first());
            }));
            // The key itself now holds what the state holds.
            QVERIFY(storedValue(store, key) != stored);
        }
        // Only the first save keeps a copy; later saves add none.
        s.saveData();
        QCOMPARE(backupKeys(store, key).size(), backup ? 1 : 0);
        store.flush();
    }

    // A cleared choice does not come back after a restart.
    void absentValuesRemoveTheirKeys()
    {
        const QString path = newStorePath();
        const QStringList keys = {QStringLiteral("currentSessionId"), QStringLiteral("selectedCustomTTSId"),
                                  QStringLiteral("customArbitrationModelId"), QStringLiteral("lastUpdateCheckDate"),
                                  QStringLiteral("embeddingModel")};
        {
            UserDefaults store(path);
            AppState s(store, AppState::Initialisation::loadOnly);
            s.setCurrentSessionId(QUuid::createUuid());
            s.setCustomArbitrationModelId(QUuid::createUuid());
            s.setLastUpdateCheckDate(at(1700000000000));
            s.setEmbeddingModel(EmbeddingModel{QUuid::createUuid(), QStringLiteral("e"), {}, {}, {}, {}});
            s.setSelectedCustomTTSId(QUuid::createUuid()); // saves
            for (const QString& k : keys)
                QVERIFY2(store.contains(k), qPrintable(k));
            s.setCurrentSessionId(std::nullopt);
            s.setCustomArbitrationModelId(std::nullopt);
            s.setLastUpdateCheckDate(std::nullopt);
            s.setEmbeddingModel(std::nullopt);
            s.setSelectedCustomTTSId(std::nullopt); // saves
            for (const QString& k : keys)
                QVERIFY2(!store.contains(k), qPrintable(k));
        }
        UserDefaults store(path);
        AppState s(store, AppState::Initialisation::loadOnly);
        QVERIFY(!s.currentSessionId());
        QVERIFY(!s.selectedCustomTTSId());
        QVERIFY(!s.customArbitrationModelId());
        QVERIFY(!s.lastUpdateCheckDate());
        QVERIFY(!s.embeddingModel());
    }

    void agentRepairs_data()
    {
        QTest::addColumn<QVariant>("clients"); // absent: key not stored
        QTest::addColumn<QStringList>("modelNames");
        QTest::addColumn<QStringList>("modelModels");
        QTest::addColumn<QStringList>("expectedNames");

        const QString a = QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
        const QString b = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
        const QString acpA = QStringLiteral("acp-") + a;
        const QString acpB = QStringLiteral("acp-") + b;
        const QByteArray onlyA = compactList(QList<ACPClient>{acpClient("1B4E28BA-2FA1-11D2-883F-0016D3CCA427")});

        QTest::newRow("orphan removed, missing mirror added")
            << QVariant(onlyA) << QStringList{QStringLiteral("gpt"), acpB} << QStringList{QStringLiteral("gpt"), acpB}
            << QStringList{QStringLiteral("gpt"), acpA};
        QTest::newRow("no clients stored: agent models stay")
            << QVariant() << QStringList{acpB, QStringLiteral("gpt")} << QStringList{acpB, QStringLiteral("gpt")}
            << QStringList{acpB, QStringLiteral("gpt")};
        QTest::newRow("clients unreadable: agent models stay")
            << QVariant(QByteArray("[1]")) << QStringList{acpB} << QStringList{acpB} << QStringList{acpB};
        QTest::newRow("empty client list: every agent model goes")
            << QVariant(QByteArray("[]")) << QStringList{acpA, QStringLiteral("x"), QStringLiteral("gpt")}
            << QStringList{QStringLiteral("gpt"), acpB, QStringLiteral("gpt")} << QStringList{QStringLiteral("gpt")};
        QTest::newRow("lower-case id in the name is no match")
            << QVariant(onlyA) << QStringList{QStringLiteral("acp-") + a.toLower()} << QStringList{QStringLiteral("gpt")}
            << QStringList{acpA};
        QTest::newRow("lower-case name kept by its model")
            << QVariant(onlyA) << QStringList{QStringLiteral("acp-") + a.toLower()} << QStringList{acpA}
            << QStringList{QStringLiteral("acp-") + a.toLower()};
        QTest::newRow("prefix removed everywhere")
            << QVariant(onlyA) << QStringList{QStringLiteral("acp-acp-") + a} << QStringList{QStringLiteral("gpt")}
            << QStringList{QStringLiteral("acp-acp-") + a, acpA};
    }

    void agentRepairs()
    {
        QFETCH(QVariant, clients);
        QFETCH(QStringList, modelNames);
        QFETCH(QStringList, modelModels);
        QFETCH(QStringList, expectedNames);
        const QString path = newStorePath();
        {
            UserDefaults store(path);
            QList<AIModel> models;
            for (qsizetype i = 0; i < modelNames.size(); ++i)
                models.append(model(modelNames[i], modelModels[i]));
            store.setData(QStringLiteral("models"), compactList(models));
            if (clients.isValid())
                store.setData(QStringLiteral("acpClients"), clients.toByteArray());
        }
        UserDefaults store(path);
        AppState s(store, AppState::Initialisation::loadOnly);
        QStringList names;
        for (const AIModel& m : s.models())
            names.append(m.name);
        QCOMPARE(names, expectedNames);
        // A mirror made at loading has an empty address; the others keep theirs.
        for (const AIModel& m : s.models()) {
            if (!modelNames.contains(m.name)) {
                QCOMPARE(m.model, m.name);
                QCOMPARE(m.address, QString());
                QCOMPARE(m.type, AIModel::ModelType::custom);
                QCOMPARE(m.supports, QStringList{QStringLiteral("text")});
                QCOMPARE(m.outputs, QStringList{QStringLiteral("text")});
                QVERIFY(m.tool_call && !m.reasoning && !m.isDefault && !m.contextLength);
                QVERIFY(m.token.isEmpty() && m.extraParams.isEmpty() && m.taskStatusApi.isEmpty());
            }
        }
    }

    // A number JSON cannot hold never keeps a list from being saved.
    void nonFiniteNumbersDoNotStopASave()
    {
        UserDefaults store(newStorePath());
        AppState s(store, AppState::Initialisation::loadOnly);
        ChatSession cs = chatSession(QStringLiteral("nan"), 2);
        cs.temperature = std::numeric_limits<double>::quiet_NaN();
        cs.messages[1].duration = std::numeric_limits<double>::infinity();
        s.setChatSessions({cs});
        Memory memory;
        memory.id = QUuid::createUuid();
        memory.embedding = QList<double>{1.0, std::numeric_limits<double>::infinity()};
        s.setMemories({memory});
        s.setCnSpeechRate(std::numeric_limits<double>::quiet_NaN());
        s.saveData();
        const auto sessions = json::decodeList<ChatSession>(store.data(QStringLiteral("chatSessions")).value());
        QVERIFY(sessions.isOk());
        QCOMPARE(sessions.value().size(), 1);
        QCOMPARE(sessions.value().first().messages.size(), 2);
        QVERIFY(json::decodeList<Memory>(store.data(QStringLiteral("memories")).value()).isOk());
    }

    // Every persisted value comes back in a new process; the memory-only ones start over;
    // and the new process's first save finds nothing to rewrite.
    void roundTripThroughANewProcess()
    {
        const QString childStore = qEnvironmentVariable(kChildEnv);
        if (!childStore.isEmpty()) {
            // The new process: load, report what it sees, save once.
            qputenv("XDG_CACHE_HOME", qgetenv(kChildCacheEnv));
            UserDefaults store(childStore);
            store.flush();
            const qint64 rowsBefore = store.stats().rowsWritten;
            AppState s(store, AppState::Initialisation::loadOnly);
            QJsonObject report = dump(s);
            s.saveData();
            store.flush();
            report[QStringLiteral("rowsWrittenByLoadAndSave")] = store.stats().rowsWritten - rowsBefore;
            QFile out(childStore + QStringLiteral(".report.json"));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(QJsonDocument(report).toJson());
            return;
        }

        const QString path = QDir(qEnvironmentVariable("HOME")).filePath(QStringLiteral("roundtrip/defaults.sqlite3"));
        QJsonObject expected;
        QJsonObject initialMemory;
        QStringList keys;
        {
            UserDefaults store(path);
            AppState s(store, AppState::Initialisation::loadOnly);
            initialMemory = dump(s)[QStringLiteral("memory")].toObject();
            populate(s);
            s.saveData();
            expected = dump(s);
            keys = store.keys();
        }
        QCOMPARE(keys.size(), 45);

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildEnv), path);
        env.insert(QString::fromLatin1(kChildCacheEnv), qEnvironmentVariable("XDG_CACHE_HOME"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("roundTripThroughANewProcess")});
        QVERIFY(child.waitForFinished(120000));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.readAllStandardOutput().right(4000).constData());

        QFile in(path + QStringLiteral(".report.json"));
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QJsonObject report = QJsonDocument::fromJson(in.readAll()).object();
        const QJsonObject loaded = report[QStringLiteral("persisted")].toObject();
        const QJsonObject saved = expected[QStringLiteral("persisted")].toObject();
        QCOMPARE(loaded.keys(), saved.keys());
        for (const QString& key : saved.keys())
            QVERIFY2(loaded[key] == saved[key], qPrintable(key));
        QCOMPARE(report[QStringLiteral("memory")].toObject(), initialMemory);
        QCOMPARE(report[QStringLiteral("rowsWrittenByLoadAndSave")].toInteger(), qint64(0));
    }

    // A save hands over only what changed and the store rewrites only keys whose bytes differ.
    void unchangedKeysAreNotRewritten()
    {
        UserDefaults store(newStorePath());
        AppState s(store, AppState::Initialisation::loadOnly);
        populate(s);
        s.saveData();
        store.flush();
        qint64 rows = store.stats().rowsWritten;

        s.saveData();
        store.flush();
        QCOMPARE(store.stats().rowsWritten, rows);
        QCOMPARE(s.lastSaveStats().listsEncoded, 0);
        QVERIFY(!s.lastSaveStats().sessionsJoined);

        // One list.
        QList<AIModel> models = s.models();
        models.first().name = QStringLiteral("renamed");
        s.setModels(models);
        s.saveData();
        store.flush();
        QCOMPARE(store.stats().rowsWritten, rows + 1);
        QCOMPARE(s.lastSaveStats().listsEncoded, 1);
        rows = store.stats().rowsWritten;

        // One session.
        s.modifySessionAt(1, AppState::SessionChange::tail,
                          [](ChatSession& cs) { cs.messages.append(richMessage(7)); });
        s.saveData();
        store.flush();
        QCOMPARE(store.stats().rowsWritten, rows + 1);
        QCOMPARE(s.lastSaveStats().sessionsEncoded, 1);
        QCOMPARE(s.lastSaveStats().messagesEncoded, 1);
        rows = store.stats().rowsWritten;

        // A list set to an equal value is encoded again but not rewritten.
        s.setTools(QList<Tool>(s.tools()));
        s.saveData();
        store.flush();
        QCOMPARE(store.stats().rowsWritten, rows);
    }

    // A changed list stored by element re-encodes only the records that differ from the last
    // save; what reaches the store still decodes to the whole list.
    void listStoredByElementReencodesChangedRecordsOnly()
    {
        const QString path = newStorePath();
        QList<Memory> next;
        {
        UserDefaults store(path);
        AppState s(store, AppState::Initialisation::loadOnly);
        QList<Memory> memories;
        for (int i = 0; i < 4; ++i) {
            Memory m;
            m.id = QUuid::createUuid();
            m.content = QStringLiteral("记忆 %1").arg(i);
            m.embedding = QList<double>{0.5 * i, -0.25, 1.0};
            m.createdAt = m.updatedAt = at(1700000000000 + i);
            memories.append(m);
        }
        s.setMemories(memories);
        s.saveData();
        QCOMPARE(s.lastSaveStats().elementsEncoded, 4);

        // append one, edit one in place (same id, other vector), move one to the front
        next = s.memories();
        Memory added = memories.first();
        added.id = QUuid::createUuid();
        added.content = QStringLiteral("新的");
        next.append(added);
        next[2].embedding = QList<double>{9.0, 9.0, 9.0};
        next.move(3, 0);
        s.setMemories(next);
        s.saveData();
        QCOMPARE(s.lastSaveStats().elementsEncoded, 2);
        store.flush();

        // a record equal in value but not sharing its data keeps its bytes too
        QList<Memory> copy = s.memories();
        copy[1].embedding = QList<double>(copy[1].embedding->cbegin(), copy[1].embedding->cend());
        s.setMemories(copy);
        s.saveData();
        QCOMPARE(s.lastSaveStats().elementsEncoded, 0);
        store.flush();
        }

        UserDefaults reopened(path);
        AppState loaded(reopened, AppState::Initialisation::loadOnly);
        QCOMPARE(loaded.memories(), next);
    }
};

TEGU_TEST_MAIN(TestAppStatePersistence)
#include "test_app_state_persistence.moc"
