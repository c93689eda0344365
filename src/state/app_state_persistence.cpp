// Saving the state to the store and loading it back at start-up.

#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/app_state_p.h"
#include "state/json_codec.h"

#include <QJsonParseError>
#include <QSet>
#include <QtConcurrent/QtConcurrentMap>
#include <numeric>

namespace tegu {

using state_detail::compactJson;
using state_detail::EncodedSession;

namespace {
const QString kChatSessions = QStringLiteral("chatSessions");
const QString kACPPrefix = QStringLiteral("acp-");
} // namespace

// --- encoded pieces of sessions ---------------------------------------------------------------

void state_detail::refreshSlot(AppState::SessionSlot& slot, qsizetype* sessionsEncoded, qsizetype* messagesEncoded)
{
    if (slot.fieldsStale) {
        // Copying shares the message list; dropping it from the copy leaves the original alone.
        ChatSession fields = slot.session;
        fields.messages = QList<Message>();
        QJsonObject object = fields.toJson();
        object.remove(QLatin1String("messages"));
        const QByteArray text = compactJson(object);
        slot.fieldsJson = text.size() > 2 ? QByteArray(",") + text.mid(1) : QByteArray("}");
        slot.fieldsStale = false;
        ++*sessionsEncoded;
    }
    const QList<Message>& messages = std::as_const(slot.session.messages);
    const qsizetype count = messages.size();
    const qsizetype first = std::min(slot.firstStaleMessage, count);
    slot.messageJson.resize(count);
    for (qsizetype i = first; i < count; ++i)
        slot.messageJson[i] = compactJson(messages.at(i).toJson());
    *messagesEncoded += count - first;
    slot.firstStaleMessage = count;
}

QByteArray state_detail::joinSessions(const QList<EncodedSession>& sessions)
{
    static const QByteArray open("{\"messages\":[");
    qsizetype total = 2;
    for (const EncodedSession& s : sessions) {
        total += open.size() + 2 + s.fields.size();
        for (const QByteArray& m : s.messages)
            total += m.size() + 1;
    }
    QByteArray out;
    out.reserve(total);
    out += '[';
    for (qsizetype i = 0; i < sessions.size(); ++i) {
        const EncodedSession& s = sessions.at(i);
        if (i > 0)
            out += ',';
        out += open;
        for (qsizetype j = 0; j < s.messages.size(); ++j) {
            if (j > 0)
                out += ',';
            out += s.messages.at(j);
        }
        out += ']';
        out += s.fields;
    }
    out += ']';
    return out;
}

std::optional<std::vector<std::pair<qsizetype, qsizetype>>> state_detail::splitArrayElements(const QByteArray& text)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    const char* p = text.constData();
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && isSpace(p[i]))
        ++i;
    if (i >= n || p[i] != '[')
        return std::nullopt;
    ++i;
    std::vector<std::pair<qsizetype, qsizetype>> out;
    qsizetype start = -1;
    qsizetype lastNonSpace = -1;
    int depth = 0;
    bool inString = false;
    bool sawComma = false;
    for (; i < n; ++i) {
        const char c = p[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            lastNonSpace = i;
            continue;
        }
        if (isSpace(c))
            continue;
        if (depth == 0 && (c == ',' || c == ']')) {
            if (start < 0) {
                // "[]" is the one place where no element precedes the bracket.
                if (c == ']' && out.empty() && !sawComma)
                    break;
                return std::nullopt;
            }
            out.emplace_back(start, lastNonSpace - start + 1);
            start = -1;
            sawComma = c == ',';
            if (c == ']')
                break;
            continue;
        }
        if (start < 0)
            start = i;
        if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']')
            --depth;
        if (depth < 0)
            return std::nullopt;
        lastNonSpace = i;
    }
    if (i >= n)
        return std::nullopt; // no closing bracket
    for (++i; i < n; ++i)
        if (!isSpace(p[i]))
            return std::nullopt;
    return out;
}

// --- saving -----------------------------------------------------------------------------------

template <typename T>
QByteArray AppState::listJson(ListKey key, const QList<T>& list)
{
    std::optional<QByteArray>& cached = m_listJson[size_t(key)];
    if (!cached) {
        cached = json::encodeList(list);
        ++m_lastSaveStats.listsEncoded;
    }
    return *cached;
}

void AppState::writeBackups(UserDefaults::Batch& batch)
{
    if (m_unreadable.isEmpty())
        return;
    const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    for (auto it = m_unreadable.cbegin(); it != m_unreadable.cend(); ++it) {
        const QString& key = it.key();
        const auto kind = m_store.kind(key);
        if (!kind)
            continue; // removed meanwhile: nothing left to keep
        QString backupKey = key + QStringLiteral(".unreadable.") + stamp;
        for (int n = 2; m_store.contains(backupKey); ++n)
            backupKey = key + QStringLiteral(".unreadable.") + stamp + QLatin1Char('-') + QString::number(n);
        bool copied = true;
        switch (*kind) {
        case UserDefaults::Kind::Data:
            batch.setData(backupKey, m_store.data(key).value_or(QByteArray()));
            break;
        case UserDefaults::Kind::Text:
            batch.setString(backupKey, m_store.string(key).value_or(QString()));
            break;
        case UserDefaults::Kind::Bool:
            batch.setBool(backupKey, m_store.boolean(key).value_or(false));
            break;
        case UserDefaults::Kind::Int:
            batch.setInteger(backupKey, m_store.integer(key).value_or(0));
            break;
        case UserDefaults::Kind::Double:
            batch.setDouble(backupKey, m_store.doubleValue(key).value_or(0));
            break;
        case UserDefaults::Kind::Date:
            if (const auto date = m_store.date(key))
                batch.setDate(backupKey, *date);
            else
                copied = false;
            break;
        }
        if (copied) {
            logLine(QStringLiteral("[AppState] ❌ 无法读取已保存的 \"%1\"（%2），原值已备份到 \"%3\"")
                        .arg(key, redactText(it.value()), backupKey));
            ++m_lastSaveStats.backupsWritten;
        } else {
            logLine(QStringLiteral("[AppState] ❌ 无法读取已保存的 \"%1\"（%2），原值无法备份，将被覆盖")
                        .arg(key, redactText(it.value())));
        }
    }
    m_unreadable.clear();
}

void AppState::saveData()
{
    if (m_isInitializing)
        return;
    m_lastSaveStats = SaveStats{};
    ++m_saveCount;
    UserDefaults::Batch b = m_store.batch();
    // The copies of unreadable values go in the same transaction as their overwrite.
    writeBackups(b);

    auto putId = [&b](const QString& key, const std::optional<QUuid>& id) {
        if (id)
            b.setString(key, json::uuidText(*id));
        else
            b.remove(key); // a cleared choice must not come back at the next launch
    };

    b.setData(QStringLiteral("models"), listJson(ListKey::models, m_models));
    b.setData(QStringLiteral("actions"), listJson(ListKey::actions, m_actions));
    b.setData(QStringLiteral("memories"), listJson(ListKey::memories, m_memories));
    b.setData(QStringLiteral("memoryLibraries"), listJson(ListKey::memoryLibraries, m_memoryLibraries));
    b.setData(QStringLiteral("messages"), listJson(ListKey::messages, m_messages));
    if (m_sessionsJoinNeeded || !m_store.contains(kChatSessions)) {
        // Sessions changed through the row operations are queued; after any other change
        // the markers of every session are looked at. Changed ones are encoded again and
        // replace their row; rows out of step (the list changed behind the row operations)
        // are all taken again from the sessions' own pieces.
        const bool realign = m_encodedSessions.size() != chatSessionCount();
        if (realign)
            m_encodedSessions = QList<EncodedSession>(chatSessionCount());
        auto update = [&](qsizetype row) {
            SessionSlot& slot = *m_sessions[size_t(row)];
            slot.queued = false;
            const qsizetype count = slot.session.messages.size();
            const bool stale = slot.fieldsStale || slot.firstStaleMessage < count || slot.messageJson.size() != count;
            if (!stale && !realign)
                return;
            if (stale)
                state_detail::refreshSlot(slot, &m_lastSaveStats.sessionsEncoded, &m_lastSaveStats.messagesEncoded);
            m_encodedSessions[row] = EncodedSession{slot.fieldsJson, slot.messageJson};
        };
        if (realign || m_sessionsScanNeeded) {
            for (qsizetype row = 0; row < chatSessionCount(); ++row)
                update(row);
        } else {
            for (SessionSlot* changed : m_changedSlots) {
                const auto it = std::find_if(m_sessions.cbegin(), m_sessions.cend(),
                                             [changed](const auto& held) { return held.get() == changed; });
                if (it != m_sessions.cend())
                    update(qsizetype(it - m_sessions.cbegin()));
            }
        }
        m_changedSlots.clear();
        m_sessionsScanNeeded = false;
        // Joining the whole history is left to the store's writer (or its first reader); the
        // list is captured as it is now, without copying its rows.
        b.setDataProducer(kChatSessions,
                          [pieces = m_encodedSessions] { return state_detail::joinSessions(pieces); });
        m_sessionsJoinNeeded = false;
        m_lastSaveStats.sessionsJoined = true;
    }
    putId(QStringLiteral("currentSessionId"), m_currentSessionId);
    if (m_embeddingModel)
        b.setData(QStringLiteral("embeddingModel"), compactJson(m_embeddingModel->toJson()));
    else
        b.remove(QStringLiteral("embeddingModel"));
    b.setData(QStringLiteral("statisticsRecords"), listJson(ListKey::statisticsRecords, m_statisticsRecords));
    b.setData(QStringLiteral("searchEngines"), listJson(ListKey::searchEngines, m_searchEngines));
    b.setData(QStringLiteral("tools"), listJson(ListKey::tools, m_tools));
    b.setData(QStringLiteral("websiteConnections"), listJson(ListKey::websiteConnections, m_websiteConnections));
    b.setData(QStringLiteral("networkProxy"), compactJson(m_networkProxy.toJson()));
    b.setData(QStringLiteral("fileDirectories"), listJson(ListKey::fileDirectories, m_fileDirectories));
    b.setData(QStringLiteral("fileOperationConfig"), compactJson(m_fileOperationConfig.toJson()));
    b.setData(QStringLiteral("mcpServices"), listJson(ListKey::mcpServices, m_mcpServices));
    b.setData(QStringLiteral("acpClients"), listJson(ListKey::acpClients, m_acpClients));
    b.setData(QStringLiteral("skillDirectories"), listJson(ListKey::skillDirectories, m_skillDirectories));
    b.setData(QStringLiteral("modelGateways"), listJson(ListKey::modelGateways, m_modelGateways));
    b.setBool(QStringLiteral("taskManagementEnabled"), m_taskManagementEnabled);
    b.setString(QStringLiteral("theme"), rawValue(m_theme));
    b.setString(QStringLiteral("language"), rawValue(m_language));
    b.setString(QStringLiteral("uiMode"), rawValue(m_uiMode));
    b.setBool(QStringLiteral("checkForUpdatesEnabled"), m_checkForUpdatesEnabled);
    if (m_lastUpdateCheckDate && m_lastUpdateCheckDate->isValid())
        b.setDate(QStringLiteral("lastUpdateCheckDate"), *m_lastUpdateCheckDate);
    else
        b.remove(QStringLiteral("lastUpdateCheckDate"));
    b.setInteger(QStringLiteral("maxCallDepth"), m_maxCallDepth);
    b.setBool(QStringLiteral("isTextToSpeechEnabled"), m_isTextToSpeechEnabled);
    b.setString(QStringLiteral("ttsProvider"), rawValue(m_ttsProvider));
    b.setString(QStringLiteral("cnVoiceIdentifier"), m_cnVoiceIdentifier);
    b.setString(QStringLiteral("enVoiceIdentifier"), m_enVoiceIdentifier);
    b.setDouble(QStringLiteral("cnSpeechRate"), m_cnSpeechRate);
    b.setDouble(QStringLiteral("enSpeechRate"), m_enSpeechRate);
    b.setDouble(QStringLiteral("cnSpeechVolume"), m_cnSpeechVolume);
    b.setDouble(QStringLiteral("enSpeechVolume"), m_enSpeechVolume);
    b.setData(QStringLiteral("customTTSSettings"), json::encodeList(m_customTTSSettings));
    putId(QStringLiteral("selectedCustomTTSId"), m_selectedCustomTTSId);
    b.setBool(QStringLiteral("autoShowSessionFiles"), m_autoShowSessionFiles);
    b.setBool(QStringLiteral("parallelChatEnabled"), m_parallelChatEnabled);
    b.setBool(QStringLiteral("autoRetryEnabled"), m_autoRetryEnabled);
    b.setInteger(QStringLiteral("autoRetryCount"), m_autoRetryCount);
    b.setString(QStringLiteral("groupChatReplyMode"), rawValue(m_groupChatReplyMode));
    b.setString(QStringLiteral("arbitrationModelMode"), rawValue(m_arbitrationModelMode));
    putId(QStringLiteral("customArbitrationModelId"), m_customArbitrationModelId);
    b.setData(QStringLiteral("quickPhrases"), listJson(ListKey::quickPhrases, m_quickPhrases));
    b.setBool(QStringLiteral("anonymousAnalyticsEnabled"), m_anonymousAnalyticsEnabled);
    b.commit();
}

// --- loading ----------------------------------------------------------------------------------

void AppState::noteUnreadable(const QString& key, const QString& reason)
{
    m_unreadable.insert(key, reason);
}

namespace {
std::optional<QJsonValue> parseJsonText(const QByteArray& text, QString* error)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error != QJsonParseError::NoError) {
        *error = QStringLiteral("invalid JSON: ") + err.errorString();
        return std::nullopt;
    }
    if (doc.isArray())
        return QJsonValue(doc.array());
    return QJsonValue(doc.object());
}
} // namespace

template <typename T>
std::optional<QList<T>> AppState::readStoredList(const QString& key)
{
    if (!m_store.contains(key))
        return std::nullopt;
    const auto data = m_store.data(key);
    if (!data) {
        noteUnreadable(key, QStringLiteral("not stored as data"));
        return std::nullopt;
    }
    auto list = json::decodeList<T>(*data);
    if (list.isErr()) {
        noteUnreadable(key, list.error());
        return std::nullopt;
    }
    return std::move(list).value();
}

template <typename T>
std::optional<T> AppState::readStoredRecord(const QString& key)
{
    if (!m_store.contains(key))
        return std::nullopt;
    const auto data = m_store.data(key);
    if (!data) {
        noteUnreadable(key, QStringLiteral("not stored as data"));
        return std::nullopt;
    }
    QString error;
    const auto value = parseJsonText(*data, &error);
    if (!value) {
        noteUnreadable(key, error);
        return std::nullopt;
    }
    auto record = T::fromJson(*value);
    if (record.isErr()) {
        noteUnreadable(key, record.error());
        return std::nullopt;
    }
    return std::move(record).value();
}

void AppState::loadSessions(const QByteArray& stored)
{
    // Each element is parsed and decoded, and its pieces encoded for later saves, on the
    // thread pool; only the split into elements runs here.
    const auto ranges = state_detail::splitArrayElements(stored);
    if (!ranges) {
        auto parsed = json::parseArray(stored);
        noteUnreadable(kChatSessions, parsed.isErr() ? parsed.error() : QStringLiteral("not a plain array"));
        return;
    }
    const size_t count = ranges->size();
    std::vector<std::unique_ptr<SessionSlot>> loaded(count);
    std::vector<QString> errors(count);
    std::vector<qsizetype> indices(count);
    std::iota(indices.begin(), indices.end(), 0);
    QtConcurrent::blockingMap(indices, [&](qsizetype i) {
        const auto [start, length] = (*ranges)[size_t(i)];
        QJsonParseError parseError;
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray::fromRawData(stored.constData() + start, length), &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            errors[size_t(i)] = QStringLiteral("invalid JSON: ") + parseError.errorString();
            return;
        }
        auto session = ChatSession::fromJson(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
        if (session.isErr()) {
            errors[size_t(i)] = session.error();
            return;
        }
        auto slot = std::make_unique<SessionSlot>();
        slot->session = std::move(session).value();
        qsizetype sessionsEncoded = 0;
        qsizetype messagesEncoded = 0;
        state_detail::refreshSlot(*slot, &sessionsEncoded, &messagesEncoded);
        loaded[size_t(i)] = std::move(slot);
    });
    for (size_t i = 0; i < count; ++i) {
        if (!errors[i].isEmpty()) {
            noteUnreadable(kChatSessions, QStringLiteral("[%1]: %2").arg(i).arg(errors[i]));
            return;
        }
    }
    m_sessions = std::move(loaded);
    m_changedSlots.clear();
    m_encodedSessions.clear();
    m_encodedSessions.reserve(qsizetype(count));
    for (const auto& slot : m_sessions)
        m_encodedSessions.append(EncodedSession{slot->fieldsJson, slot->messageJson});
    sessionsChanged();
    emit chatSessionsReset();
}

void AppState::addMissingACPMirrors()
{
    QList<AIModel> models = m_models;
    bool added = false;
    for (const ACPClient& client : std::as_const(m_acpClients)) {
        const QString mirror = kACPPrefix + json::uuidText(client.id);
        const bool present = std::any_of(models.cbegin(), models.cend(), [&](const AIModel& m) {
            return m.name == mirror || m.model == mirror;
        });
        if (present)
            continue;
        AIModel model;
        model.id = QUuid::createUuid();
        model.name = mirror;
        model.model = mirror;
        model.type = AIModel::ModelType::custom;
        model.token = QString();
        model.extraParams = QString();
        model.taskStatusApi = QString();
        model.supports = QStringList{QStringLiteral("text")};
        model.outputs = QStringList{QStringLiteral("text")};
        model.tool_call = true;
        model.reasoning = false;
        model.isDefault = false;
        model.contextLength = std::nullopt;
        model.address = QString();
        models.append(model);
        added = true;
    }
    if (added)
        setModels(std::move(models));
}

void AppState::removeOrphanACPModels()
{
    QSet<QString> clientIds;
    for (const ACPClient& client : std::as_const(m_acpClients))
        clientIds.insert(json::uuidText(client.id));
    QList<AIModel> kept;
    kept.reserve(m_models.size());
    for (const AIModel& model : std::as_const(m_models)) {
        if (!model.isACPModel()) {
            kept.append(model);
            continue;
        }
        const QString fromName = QString(model.name).remove(kACPPrefix);
        const QString fromModel = QString(model.model).remove(kACPPrefix);
        if (clientIds.contains(fromName) || clientIds.contains(fromModel))
            kept.append(model);
    }
    if (kept.size() != m_models.size())
        setModels(std::move(kept));
}

void AppState::loadData()
{
    UserDefaults& store = m_store;

    // Settings with a default are always assigned: the stored value of the right kind, or
    // the default.
    auto readBool = [&](const QString& key, bool fallback) {
        if (const auto v = store.boolean(key))
            return *v;
        if (store.contains(key))
            noteUnreadable(key, QStringLiteral("not stored as a Boolean"));
        return fallback;
    };
    auto readInteger = [&](const QString& key, qint64 fallback) {
        if (const auto v = store.integer(key))
            return *v;
        if (store.contains(key))
            noteUnreadable(key, QStringLiteral("not stored as an integer"));
        return fallback;
    };
    auto readDouble = [&](const QString& key, double fallback) {
        if (const auto v = store.doubleValue(key))
            return *v;
        if (store.contains(key))
            noteUnreadable(key, QStringLiteral("not stored as a number"));
        return fallback;
    };
    auto readText = [&](const QString& key, const QString& fallback) {
        if (const auto v = store.string(key))
            return *v;
        if (store.contains(key))
            noteUnreadable(key, QStringLiteral("not stored as text"));
        return fallback;
    };
    // Identifiers and enumerations leave the property when nothing usable is stored.
    auto readId = [&](const QString& key) -> std::optional<QUuid> {
        const auto text = store.string(key);
        if (!text) {
            if (store.contains(key))
                noteUnreadable(key, QStringLiteral("not stored as text"));
            return std::nullopt;
        }
        const auto id = json::parseUuid(*text);
        if (!id)
            noteUnreadable(key, QStringLiteral("not a UUID"));
        return id;
    };
    auto readCase = [&](const QString& key, auto fromRaw) -> decltype(fromRaw(QString())) {
        const auto text = store.string(key);
        if (!text) {
            if (store.contains(key))
                noteUnreadable(key, QStringLiteral("not stored as text"));
            return std::nullopt;
        }
        const auto value = fromRaw(*text);
        if (!value)
            noteUnreadable(key, QStringLiteral("unknown raw value"));
        return value;
    };

    // 1. Lists and records.
    if (auto v = readStoredList<AIModel>(QStringLiteral("models")))
        setModels(std::move(*v));
    if (auto v = readStoredList<Action>(QStringLiteral("actions")))
        setActions(std::move(*v));
    if (auto v = readStoredList<Memory>(QStringLiteral("memories")))
        setMemories(std::move(*v));
    if (auto v = readStoredList<MemoryLibrary>(QStringLiteral("memoryLibraries")))
        setMemoryLibraries(std::move(*v));
    if (auto v = readStoredList<Message>(QStringLiteral("messages")))
        setMessages(std::move(*v));
    if (store.contains(kChatSessions)) {
        if (const auto data = store.data(kChatSessions))
            loadSessions(*data);
        else
            noteUnreadable(kChatSessions, QStringLiteral("not stored as data"));
    }

    // 2.
    if (const auto id = readId(QStringLiteral("currentSessionId")))
        setCurrentSessionId(*id);

    // 3.
    if (auto v = readStoredRecord<EmbeddingModel>(QStringLiteral("embeddingModel")))
        setEmbeddingModel(std::move(*v));
    if (auto v = readStoredList<ModelGateway>(QStringLiteral("modelGateways")))
        setModelGateways(std::move(*v));
    if (auto v = readStoredList<StatisticsRecord>(QStringLiteral("statisticsRecords")))
        setStatisticsRecords(std::move(*v));
    if (auto v = readStoredList<SearchEngine>(QStringLiteral("searchEngines")))
        setSearchEngines(std::move(*v));
    if (auto v = readStoredList<Tool>(QStringLiteral("tools")))
        setTools(std::move(*v));
    if (auto v = readStoredList<WebsiteConnection>(QStringLiteral("websiteConnections")))
        setWebsiteConnections(std::move(*v));
    if (auto v = readStoredRecord<NetworkProxy>(QStringLiteral("networkProxy")))
        setNetworkProxy(std::move(*v));
    if (auto v = readStoredList<FileDirectory>(QStringLiteral("fileDirectories")))
        setFileDirectories(std::move(*v));
    if (auto v = readStoredRecord<FileOperationConfig>(QStringLiteral("fileOperationConfig")))
        setFileOperationConfig(std::move(*v));
    if (auto v = readStoredList<MCPService>(QStringLiteral("mcpServices")))
        setMcpServices(std::move(*v));

    // 4. Agents, and the two repairs of their mirrored models when the list was read.
    if (auto v = readStoredList<ACPClient>(QStringLiteral("acpClients"))) {
        setAcpClients(std::move(*v));
        addMissingACPMirrors();
        removeOrphanACPModels();
    }

    // 5.
    if (auto v = readStoredList<SkillDirectory>(QStringLiteral("skillDirectories")))
        setSkillDirectories(std::move(*v));
    if (auto v = readStoredList<QuickPhrase>(QStringLiteral("quickPhrases")))
        setQuickPhrases(std::move(*v));

    // 6.
    addDefaultSkillDirectory();

    // 7.
    setTaskManagementEnabled(readBool(QStringLiteral("taskManagementEnabled"), true));

    // 8.
    if (const auto v = readCase(QStringLiteral("theme"), &AppState::themeFromRaw))
        setTheme(*v);
    if (const auto v = readCase(QStringLiteral("language"), &AppState::languageFromRaw))
        setLanguage(*v);

    // 9. The one write of loading: a missing or unknown "uiMode" is replaced at once.
    {
        const QString key = QStringLiteral("uiMode");
        const auto text = store.string(key);
        logLine(QStringLiteral("Saved uiMode string from UserDefaults: ") + (text ? *text : QStringLiteral("nil")));
        const auto mode = text ? uiModeFromRaw(*text) : std::nullopt;
        if (mode) {
            logLine(QStringLiteral("Successfully decoded uiMode: ")
                    + QLatin1String(*mode == UIMode::regular ? "regular" : "compact"));
            setUiMode(*mode);
        } else {
            logLine(QStringLiteral("Failed to decode uiMode, using default: .regular"));
            setUiMode(UIMode::regular);
            store.setString(key, rawValue(UIMode::regular));
        }
    }

    // 10 - 12.
    setCheckForUpdatesEnabled(readBool(QStringLiteral("checkForUpdatesEnabled"), true));
    {
        const QString key = QStringLiteral("lastUpdateCheckDate");
        const auto date = store.date(key);
        if (!date && store.contains(key))
            noteUnreadable(key, QStringLiteral("not stored as a date"));
        setLastUpdateCheckDate(date);
    }
    setMaxCallDepth(readInteger(QStringLiteral("maxCallDepth"), 10));
    setIsTextToSpeechEnabled(readBool(QStringLiteral("isTextToSpeechEnabled"), true));

    // 13, 14.
    if (const auto v = readCase(QStringLiteral("ttsProvider"), &AppState::ttsProviderFromRaw))
        setTtsProvider(*v);
    setCnVoiceIdentifier(readText(QStringLiteral("cnVoiceIdentifier"), kDefaultCnVoice));
    setEnVoiceIdentifier(readText(QStringLiteral("enVoiceIdentifier"), kDefaultEnVoice));
    setCnSpeechRate(readDouble(QStringLiteral("cnSpeechRate"), 0.5));
    setEnSpeechRate(readDouble(QStringLiteral("enSpeechRate"), 0.5));
    setCnSpeechVolume(readDouble(QStringLiteral("cnSpeechVolume"), 1.0));
    setEnSpeechVolume(readDouble(QStringLiteral("enSpeechVolume"), 1.0));

    // 15. A single stored object (an older form) is taken as a list of one.
    {
        const QString key = QStringLiteral("customTTSSettings");
        if (store.contains(key)) {
            if (const auto data = store.data(key)) {
                auto list = json::decodeList<CustomTTSSettings>(*data);
                if (list.isOk()) {
                    setCustomTTSSettings(std::move(list).value());
                } else {
                    QString error;
                    const auto value = parseJsonText(*data, &error);
                    auto single = value ? CustomTTSSettings::fromJson(*value)
                                        : Result<CustomTTSSettings, QString>(makeErr(error));
                    if (single.isOk())
                        setCustomTTSSettings({std::move(single).value()});
                    else
                        noteUnreadable(key, list.error());
                }
            } else {
                noteUnreadable(key, QStringLiteral("not stored as data"));
            }
        }
    }

    // 16 - 20.
    if (const auto id = readId(QStringLiteral("selectedCustomTTSId")))
        setSelectedCustomTTSId(*id);
    setAutoShowSessionFiles(readBool(QStringLiteral("autoShowSessionFiles"), false));
    setParallelChatEnabled(readBool(QStringLiteral("parallelChatEnabled"), false));
    setAutoRetryEnabled(readBool(QStringLiteral("autoRetryEnabled"), true));
    setAutoRetryCount(readInteger(QStringLiteral("autoRetryCount"), 1));
    if (const auto v = readCase(QStringLiteral("groupChatReplyMode"), &AppState::groupChatReplyModeFromRaw))
        setGroupChatReplyMode(*v);
    if (const auto v = readCase(QStringLiteral("arbitrationModelMode"), &AppState::arbitrationModelModeFromRaw))
        setArbitrationModelMode(*v);
    if (const auto id = readId(QStringLiteral("customArbitrationModelId")))
        setCustomArbitrationModelId(*id);
    setAnonymousAnalyticsEnabled(readBool(QStringLiteral("anonymousAnalyticsEnabled"), true));
}

} // namespace tegu
