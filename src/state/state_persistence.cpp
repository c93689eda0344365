#include "state/state_persistence.h"

#include "platform/log.h"
#include "state/json_codec.h"
#include "state/model_manager.h"
#include "state/session_list.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <bitset>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace tegu {

using Theme = AppState::Theme;
using Language = AppState::Language;
using TTSProvider = AppState::TTSProvider;

namespace {
const QString kTag = QStringLiteral("[AppState] ");
const QString kChatSessions = QStringLiteral("chatSessions");
// A stored session's fields follow its messages: its title is in its last bytes.
constexpr qsizetype kTitleTailBytes = 8192;

// The name a stored element of another list gives itself, when it can be read: its "name" (or
// what stands for it in its kind of record), from the record when its text still parses, else
// from the last such member in its bytes. Empty when none can.
QString storedElementName(QByteArrayView bytes)
{
    static const char* const members[] = {"name", "title", "clientName", "alias", "domain", "path", "content"};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes.toByteArray(), &error);
    if (doc.isObject())
        for (const char* member : members)
            if (const QJsonValue v = doc.object().value(QLatin1String(member)); v.isString() && !v.toString().isEmpty())
                return v.toString();
    for (const char* member : members) {
        const QByteArray key = '"' + QByteArray(member) + "\":\"";
        const qsizetype at = bytes.lastIndexOf(key);
        if (at < 0)
            continue;
        const qsizetype open = at + key.size() - 1;
        for (qsizetype i = open + 1; i < bytes.size(); ++i) {
            if (bytes[i] == '\\') {
                ++i;
                continue;
            }
            if (bytes[i] != '"')
                continue;
            const QJsonDocument one = QJsonDocument::fromJson('[' + bytes.sliced(open, i + 1 - open).toByteArray() + ']');
            if (one.isArray() && !one.array().at(0).toString().isEmpty())
                return one.array().at(0).toString();
            break;
        }
    }
    return {};
}

// The byte ranges (start, length) of the elements of a JSON array text, found without
// parsing them; nothing when the text is not a plain array of elements separated by commas
// (the caller then lets the full parser report what is wrong).
std::optional<std::vector<std::pair<qsizetype, qsizetype>>> splitArrayElements(const QByteArray& text)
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

// The elements of a JSON array text as slices of it, without ids; nothing when it is not a
// plain array (see splitArrayElements).
std::optional<UserDefaults::Elements> elementsOfArray(const QByteArray& data)
{
    const auto ranges = splitArrayElements(data);
    if (!ranges)
        return std::nullopt;
    UserDefaults::Elements slices;
    slices.reserve(qsizetype(ranges->size()));
    for (const auto& [start, length] : *ranges)
        slices.append({QString(), QByteArray::fromRawData(data.constData() + start, length)});
    return slices;
}

QString backupStamp() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

// what: "会话 <id>", "\"<key>\"" or "\"<key>\" 的元素 <id>".
void logBackedUp(const QString& what, const QString& reason, const QString& backupKey)
{
    logLine(kTag + QStringLiteral("❌ 无法读取已保存的 %1（%2），原值已备份到 \"%3\"").arg(what, redactText(reason), backupKey));
}

QString quoted(const QString& key) { return QLatin1Char('"') + key + QLatin1Char('"'); }

std::optional<QJsonValue> parseJSONText(const QByteArray& text, QString* error)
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

// --- one stored setting, by the kind its type is kept as ---------------------------------------

namespace {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A record kept as JSON data; nothing (and no reason) when the key is absent.
template <typename R>
std::optional<R> readRecord(const UserDefaults& store, const QString& key, QString* unreadable)
{
    if (!store.contains(key))
        return std::nullopt;
    const auto data = store.data(key);
    if (!data) {
        *unreadable = QStringLiteral("not stored as data");
        return std::nullopt;
    }
    const auto value = parseJSONText(*data, unreadable);
    if (!value)
        return std::nullopt;
    auto record = R::fromJson(*value);
    if (record.isErr()) {
        *unreadable = record.error();
        return std::nullopt;
    }
    return std::move(record).value();
}

// The stored value of a setting; nothing when the key is absent or its value cannot be used,
// and then unreadable says why when the key is present.
template <typename T>
std::optional<T> readSetting(const UserDefaults& store, const QString& key, QString* unreadable)
{
    auto wrongKind = [&](const char* reason) {
        if (store.contains(key))
            *unreadable = QString::fromLatin1(reason);
        return std::optional<T>();
    };
    if constexpr (std::is_same_v<T, bool>) {
        const auto v = store.boolean(key);
        return v ? v : wrongKind("not stored as a Boolean");
    } else if constexpr (std::is_same_v<T, qint64>) {
        const auto v = store.integer(key);
        return v ? v : wrongKind("not stored as an integer");
    } else if constexpr (std::is_same_v<T, double>) {
        const auto v = store.doubleValue(key);
        return v ? v : wrongKind("not stored as a number");
    } else if constexpr (std::is_same_v<T, QString>) {
        const auto v = store.string(key);
        return v ? v : wrongKind("not stored as text");
    } else if constexpr (HasRawValues<T>) {
        const auto text = store.string(key);
        if (!text)
            return wrongKind("not stored as text");
        const auto value = caseOfRaw<T>(*text);
        if (!value)
            *unreadable = QStringLiteral("unknown raw value");
        return value;
    } else if constexpr (std::is_same_v<T, std::optional<QUuid>>) {
        const auto text = store.string(key);
        if (!text)
            return wrongKind("not stored as text");
        const auto id = json::parseUUID(*text);
        if (!id) {
            *unreadable = QStringLiteral("not a UUID");
            return std::nullopt;
        }
        return T(*id);
    } else if constexpr (std::is_same_v<T, std::optional<QDateTime>>) {
        const auto date = store.date(key);
        return date ? std::optional<T>(date) : wrongKind("not stored as a date");
    } else if constexpr (IsOptional<T>::value) {
        auto record = readRecord<typename T::value_type>(store, key, unreadable);
        return record ? std::optional<T>(std::move(record)) : std::nullopt;
    } else {
        return readRecord<T>(store, key, unreadable);
    }
}

// Writes a setting; an absent identifier, date or record removes its key, so that a cleared
// choice does not come back at the next launch.
template <typename T>
void writeSetting(UserDefaults::Batch& b, const QString& key, const T& v)
{
    if constexpr (std::is_same_v<T, bool>) {
        b.setBool(key, v);
    } else if constexpr (std::is_same_v<T, qint64>) {
        b.setInteger(key, v);
    } else if constexpr (std::is_same_v<T, double>) {
        b.setDouble(key, v);
    } else if constexpr (std::is_same_v<T, QString>) {
        b.setString(key, v);
    } else if constexpr (HasRawValues<T>) {
        b.setString(key, rawValueOf(v));
    } else if constexpr (std::is_same_v<T, std::optional<QUuid>>) {
        if (v)
            b.setString(key, json::uuidText(*v));
        else
            b.remove(key);
    } else if constexpr (std::is_same_v<T, std::optional<QDateTime>>) {
        if (v && v->isValid())
            b.setDate(key, *v);
        else
            b.remove(key);
    } else if constexpr (IsOptional<T>::value) {
        if (v)
            b.setData(key, json::compactJSON(v->toJson()));
        else
            b.remove(key);
    } else {
        b.setData(key, json::compactJSON(v.toJson()));
    }
}

} // namespace

// --- saving -----------------------------------------------------------------------------------

namespace {
// The lists of records whose ids grow with use: stored one row per record.
template <typename T>
constexpr bool kStoredByElement = std::is_same_v<T, AIModel> || std::is_same_v<T, Action>
    || std::is_same_v<T, Memory> || std::is_same_v<T, StatisticsRecord> || std::is_same_v<T, WebsiteConnection>
    || std::is_same_v<T, MCPService>;

// The largest JSON text one record of a kind stored by element can hold, with room to spare.
template <typename T>
constexpr qint64 elementLimit()
{
    constexpr qint64 kB = 1024;
    constexpr qint64 MB = 1024 * kB;
    if constexpr (std::is_same_v<T, StatisticsRecord>)
        return 64 * kB; // ids, a model name, counts and a tool-name tally
    else if constexpr (std::is_same_v<T, AIModel>)
        return 1 * MB; // addresses, a key, headers and parameters
    else if constexpr (std::is_same_v<T, Memory>)
        return Memory::kMaxStoredBytes; // a text and its embedding (a 3,072-dimension vector is about 60 KB)
    else if constexpr (std::is_same_v<T, MCPService>)
        return MCPService::kMaxStoredBytes;
    else if constexpr (std::is_same_v<T, WebsiteConnection>)
        return 64 * MB; // a site's cookies and local storage
    else if constexpr (std::is_same_v<T, Action>)
        return 256 * MB; // a saved conversation and its run history
    else
        return std::numeric_limits<qint64>::max();
}

template <typename T>
QString elementId(const T& record)
{
    if constexpr (std::is_same_v<decltype(record.id), QUuid>)
        return json::uuidText(record.id);
    else
        return record.id;
}
} // namespace

template <typename T>
void StatePersistence::saveList(UserDefaults::Batch& b, ListKey key, const QString& name, const QList<T>& list)
{
    if constexpr (!kStoredByElement<T>) {
        b.setData(name, listJSON(key, list));
    } else {
        const size_t k = size_t(key);
        std::optional<UserDefaults::Elements>& cached = m_listElements[k];
        if (!cached || m_listElementsStale[k]) {
            // Records equal to those of the last save keep their bytes; equal vectors that
            // share their data compare in constant time.
            const auto* saved = static_cast<const QList<T>*>(m_listElementsRecords[k].get());
            QHash<QString, qsizetype> savedRow;
            if (cached && saved && saved->size() == cached->size()) {
                savedRow.reserve(saved->size());
                for (qsizetype i = 0; i < saved->size(); ++i)
                    savedRow.insert(cached->at(i).id, i);
            }
            UserDefaults::Elements elements;
            elements.reserve(list.size());
            for (const T& record : list) {
                QString id = elementId(record);
                const auto row = savedRow.constFind(id);
                if (row != savedRow.cend() && saved->at(*row) == record) {
                    elements.append({std::move(id), cached->at(*row).bytes});
                } else {
                    elements.append({std::move(id), json::compactJSON(record.toJson())});
                    ++m_lastSaveStats.elementsEncoded;
                }
            }
            cached = std::move(elements);
            m_listElementsRecords[k] = std::make_shared<const QList<T>>(list);
            m_listElementsStale[k] = false;
            ++m_lastSaveStats.listsEncoded;
        }
        b.setElements(name, *cached);
    }
}

template <typename T>
QByteArray StatePersistence::listJSON(ListKey key, const QList<T>& list)
{
    std::optional<QByteArray>& cached = m_listJSON[size_t(key)];
    if (!cached) {
        cached = json::encodeList(list);
        ++m_lastSaveStats.listsEncoded;
    }
    return *cached;
}

QString storedSessionTitle(QByteArrayView tail)
{
    static const QByteArrayView member("\"title\":\"");
    const qsizetype at = tail.lastIndexOf(member);
    if (at < 0)
        return {};
    const qsizetype open = at + member.size() - 1;
    for (qsizetype i = open + 1; i < tail.size(); ++i) {
        if (tail[i] == '\\') {
            ++i;
            continue;
        }
        if (tail[i] != '"')
            continue;
        const QByteArray array = '[' + tail.sliced(open, i + 1 - open).toByteArray() + ']';
        const QJsonDocument doc = QJsonDocument::fromJson(array);
        return doc.isArray() ? doc.array().at(0).toString() : QString();
    }
    return {};
}

void StoredSessionsSeen::add(const QByteArray& text)
{
    auto session = decodeStoredSessionFields(text);
    if (session.isErr()) {
        ++unreadable;
        return;
    }
    ++readable;
    const ChatSession& fields = session.value();
    if (readable == 1 || (fields.createdAt.isValid() && (!newestAt.isValid() || fields.createdAt > newestAt))) {
        newestAt = fields.createdAt;
        newestTitle = fields.title;
    }
}

void StoredSessionsSeen::addWhole(const QByteArray& list)
{
    const auto slices = elementsOfArray(list);
    if (!slices) {
        listUnreadable = true;
        return;
    }
    for (const UserDefaults::Element& slice : *slices)
        add(slice.bytes);
}

StatePersistence::StatePersistence(AppState& state, UserDefaults& store) : m_state(state), m_store(store) {}

UserDefaults::ElementLimits StatePersistence::elementLimits()
{
    UserDefaults::ElementLimits limits;
#define TEGU_ELEMENT_LIMIT(T, name, Name)                                                                       \
    if constexpr (kStoredByElement<T>)                                                                          \
        limits.insert(QStringLiteral(#name), elementLimit<T>());
    TEGU_APP_STATE_LISTS(TEGU_ELEMENT_LIMIT)
#undef TEGU_ELEMENT_LIMIT
    limits.insert(kChatSessions, SessionList::kMaxStoredBytes);
    return limits;
}

QString StatePersistence::backupKey(const QString& key, const QString& stamp)
{
    // Keys taken in this process are not yet visible to contains() while a batch fills.
    const QString base = key + QStringLiteral(".unreadable.") + stamp;
    QString out = base;
    for (int n = 2; m_store.contains(out) || m_backupKeysTaken.contains(out); ++n)
        out = base + QLatin1Char('-') + QString::number(n);
    m_backupKeysTaken.insert(out);
    return out;
}

std::optional<QString> StatePersistence::backUpValue(UserDefaults::Batch& batch, const QString& key,
                                                     const QString& stamp)
{
    const auto raw = m_store.rawValue(key);
    if (!raw)
        return std::nullopt;
    QString target = backupKey(key, stamp);
    batch.setRawValue(target, *raw);
    ++m_lastSaveStats.backupsWritten;
    return target;
}

void StatePersistence::writeBackups(UserDefaults::Batch& batch)
{
    const QString stamp = backupStamp();
    // Sessions whose messages could not be decoded when first opened, and elements left out at
    // loading: their stored bytes, in the same transaction as (or before) any save that may
    // replace them.
    for (SessionList::Undecodable& session : m_state.m_sessions->takeUndecodable())
        m_badElements.push_back({kChatSessions, session.label, std::move(session.bytes), session.reason});
    for (const BadElement& element : std::exchange(m_badElements, {})) {
        const QString target = backupKey(element.key, stamp);
        batch.setData(target, element.bytes);
        ++m_lastSaveStats.backupsWritten;
        logBackedUp(element.key == kChatSessions ? QStringLiteral("会话 ") + element.label
                                                 : quoted(element.key) + QStringLiteral(" 的元素 ") + element.label,
                    element.reason, target);
    }
    for (auto it = m_unreadable.cbegin(); it != m_unreadable.cend(); ++it) {
        const auto target = backUpValue(batch, it.key(), stamp);
        if (!target)
            continue; // removed meanwhile: nothing left to keep
        logBackedUp(quoted(it.key()), it.value(), *target);
    }
    m_unreadable.clear();
}

void StatePersistence::save()
{
    if (m_state.m_isInitializing)
        return;
    m_lastSaveStats = AppState::SaveStats{};
    ++m_saveCount;
    UserDefaults::Batch b = m_store.batch();
    // The copies of unreadable values go in the same transaction as their overwrite.
    writeBackups(b);

#define TEGU_SAVE_SETTING_memory(T, name)
#define TEGU_SAVE_SETTING_stored(T, name) writeSetting(b, QStringLiteral(#name), m_state.m_##name);
#define TEGU_SAVE_SETTING_repaired(T, name) TEGU_SAVE_SETTING_stored(T, name)
#define TEGU_SAVE_SETTING(T, name, Name, storage, initial, onSet) TEGU_SAVE_SETTING_##storage(T, name)
#define TEGU_SAVE_LIST(T, name, Name) saveList(b, ListKey::name, QStringLiteral(#name), m_state.m_##name);
    TEGU_APP_STATE_SETTINGS(TEGU_SAVE_SETTING)
    TEGU_APP_STATE_LISTS(TEGU_SAVE_LIST)
#undef TEGU_SAVE_LIST
#undef TEGU_SAVE_SETTING
#undef TEGU_SAVE_SETTING_repaired
#undef TEGU_SAVE_SETTING_stored
#undef TEGU_SAVE_SETTING_memory
    b.setData(QStringLiteral("customTTSSettings"), json::encodeList(m_state.m_customTTSSettings));
    SessionList& sessions = *m_state.m_sessions;
    if (sessions.saveNeeded() || !m_store.contains(kChatSessions)) {
        // One row per session: the store writes the sessions whose JSON changed or moved.
        b.setElements(kChatSessions, sessions.rowsForSave(m_lastSaveStats));
        m_lastSaveStats.sessionsJoined = true;
    }
    b.commit();
    // A backup copies its value within the store, whose rewrite then leaves the pages of the
    // old value free: given back once written.
    if (m_lastSaveStats.backupsWritten > 0)
        m_store.reclaimSpace();
}

// --- loading ----------------------------------------------------------------------------------

void StatePersistence::noteUnreadable(const QString& key, const QString& reason)
{
    m_unreadable.insert(key, reason);
}

void StatePersistence::noteElementsSetAside()
{
    QSet<QString> lists{QStringLiteral("customTTSSettings")};
#define TEGU_LIST_NAME(T, name, Name) lists.insert(QStringLiteral(#name));
    TEGU_APP_STATE_LISTS(TEGU_LIST_NAME)
#undef TEGU_LIST_NAME
    // Those the store itself could not read (over their bound, parts that do not join): it keeps
    // them in its set_aside table.
    for (const UserDefaults::UnreadableRow& row : m_store.unreadableAtOpen())
        if (lists.contains(row.key))
            m_elementsSetAside.append({row.key, row.elementId, row.elementId.isEmpty() ? QString() : storedElementName(row.tail)});
    // Lists that could not be read at all, and settings (a record cut short, a value of another
    // kind): backed up whole by the first save; a setting is back at its initial value.
    for (auto it = m_unreadable.cbegin(); it != m_unreadable.cend(); ++it)
        if (it.key() != kChatSessions)
            m_elementsSetAside.append({it.key(), QString(), QString(), !lists.contains(it.key())});
}

template <typename T>
QList<T> StatePersistence::decodeElements(const QString& key, const UserDefaults::Elements& rows)
{
    QList<T> out;
    out.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const UserDefaults::Element& row = rows.at(i);
        const QByteArray bytes = row.text();
        QString error;
        std::optional<QJsonValue> value;
        if (bytes.size() > elementLimit<T>())
            error = QStringLiteral("%1 bytes, over the %2 bytes an element of this list holds")
                        .arg(bytes.size())
                        .arg(elementLimit<T>());
        else
            value = parseJSONText(bytes, &error);
        auto record = value ? T::fromJson(*value) : Result<T, QString>(makeErr(error));
        if (record.isOk()) {
            out.append(std::move(record).value());
            continue;
        }
        const QString label = row.id.isEmpty() ? QStringLiteral("[%1]").arg(i) : row.id;
        logLine(kTag + QStringLiteral("❌ 无法读取已保存的 \"%1\" 的元素 %2（%3），该元素未载入，原值将被备份")
                    .arg(key, label, redactText(record.error())));
        // A copy: a slice of a list stored whole does not own its bytes.
        m_badElements.push_back({key, label, QByteArray(bytes.constData(), bytes.size()), record.error()});
        m_elementsSetAside.append({key, label, storedElementName(bytes)});
    }
    return out;
}

template <typename T>
std::optional<QList<T>> StatePersistence::readStoredList(const QString& key)
{
    if (!m_store.contains(key))
        return std::nullopt;
    if constexpr (kStoredByElement<T>) {
        // A list of records that grow with use: one element that cannot be read costs itself only.
        if (const auto rows = m_store.elements(key))
            return decodeElements<T>(key, *rows);
    }
    const auto data = m_store.data(key);
    if (!data) {
        noteUnreadable(key, QStringLiteral("not stored as data"));
        return std::nullopt;
    }
    if constexpr (kStoredByElement<T>) {
        // Stored whole (by an earlier build): its elements are looked at one by one too.
        if (const auto slices = elementsOfArray(*data))
            return decodeElements<T>(key, *slices);
    }
    auto list = json::decodeList<T>(*data);
    if (list.isErr()) {
        noteUnreadable(key, list.error());
        return std::nullopt;
    }
    return std::move(list).value();
}

void StatePersistence::loadSessions()
{
    // Sessions the store could not read (their parts do not join, or one is over its bound): it
    // keeps them in its set_aside table.
    m_sessionsSetAside.clear();
    for (const UserDefaults::UnreadableRow& row : m_store.unreadableAtOpen())
        if (row.key == kChatSessions && !row.elementId.isEmpty())
            m_sessionsSetAside.append({row.elementId, storedSessionTitle(row.tail)});
    if (!m_store.contains(kChatSessions))
        return;
    // And those whose text the store gave but whose fields do not decode: backed up by the first save.
    const auto takeLeftOut = [this] {
        for (SessionList::Undecodable& session : m_state.m_sessions->takeUndecodable()) {
            m_sessionsSetAside.append({session.label, storedSessionTitle(session.bytes.right(kTitleTailBytes))});
            m_badElements.push_back({kChatSessions, session.label, std::move(session.bytes), session.reason});
        }
    };
    if (const auto elements = m_store.elements(kChatSessions)) {
        m_state.m_sessions->load(*elements, true);
        takeLeftOut();
    } else if (const auto data = m_store.data(kChatSessions)) {
        // Stored whole (by an earlier build, or an import): the elements are found without
        // parsing; the first save stores them one row each.
        if (const auto slices = elementsOfArray(*data)) {
            m_state.m_sessions->load(*slices, false);
            takeLeftOut();
        } else {
            auto parsed = json::parseArray(*data);
            noteUnreadable(kChatSessions, parsed.isErr() ? parsed.error() : QStringLiteral("not a plain array"));
            return;
        }
    } else {
        noteUnreadable(kChatSessions, QStringLiteral("not stored as data"));
        return;
    }
    emit m_state.chatSessionsReset();
}

// Writes the repaired interface mode back: a missing or unknown "uiMode" is replaced at once
// (the one write of loading).
void StatePersistence::repairUIMode()
{
    const QString key = QStringLiteral("uiMode");
    const auto text = m_store.string(key);
    logLine(QStringLiteral("Saved uiMode string from UserDefaults: ") + (text ? *text : QStringLiteral("nil")));
    const auto mode = text ? AppState::uiModeFromRaw(*text) : std::nullopt;
    if (mode) {
        logLine(QStringLiteral("Successfully decoded uiMode: ")
                + QLatin1String(*mode == UIMode::regular ? "regular" : "compact"));
        m_state.setUiMode(*mode);
    } else {
        logLine(QStringLiteral("Failed to decode uiMode, using default: .regular"));
        m_state.setUiMode(UIMode::regular);
        UserDefaults::Batch b = m_store.batch();
        // A stored value is kept aside in the same write that replaces it.
        if (const auto target = backUpValue(b, key, backupStamp()))
            logBackedUp(quoted(key), text ? QStringLiteral("unknown raw value") : QStringLiteral("not stored as text"),
                        *target);
        b.setString(key, AppState::rawValue(UIMode::regular));
    }
}

// Takes a single stored speech service (an older form) as a list of one.
void StatePersistence::loadCustomTTSSettings()
{
    const QString key = QStringLiteral("customTTSSettings");
    if (!m_store.contains(key))
        return;
    const auto data = m_store.data(key);
    if (!data) {
        noteUnreadable(key, QStringLiteral("not stored as data"));
        return;
    }
    auto list = json::decodeList<CustomTTSSettings>(*data);
    if (list.isOk()) {
        m_state.setCustomTTSSettings(std::move(list).value());
        return;
    }
    QString error;
    const auto value = parseJSONText(*data, &error);
    auto single = value ? CustomTTSSettings::fromJson(*value) : Result<CustomTTSSettings, QString>(makeErr(error));
    if (single.isOk())
        m_state.setCustomTTSSettings({std::move(single).value()});
    else
        noteUnreadable(key, list.error());
}

void StatePersistence::load()
{
    m_elementsSetAside.clear();
    // The settings and lists of the tables: a usable stored value replaces the initial one.
#define TEGU_LOAD_SETTING_memory(T, name, Name)
#define TEGU_LOAD_SETTING_repaired(T, name, Name)
#define TEGU_LOAD_SETTING_stored(T, name, Name)                                                                 \
    {                                                                                                           \
        QString unreadable;                                                                                     \
        if (auto v = readSetting<T>(m_store, QStringLiteral(#name), &unreadable))                               \
            m_state.set##Name(std::move(*v));                                                                   \
        else if (!unreadable.isEmpty())                                                                         \
            noteUnreadable(QStringLiteral(#name), unreadable);                                                  \
    }
#define TEGU_LOAD_SETTING(T, name, Name, storage, initial, onSet) TEGU_LOAD_SETTING_##storage(T, name, Name)
#define TEGU_LOAD_LIST(T, name, Name)                                                                           \
    if (auto v = readStoredList<T>(QStringLiteral(#name))) {                                                    \
        m_state.set##Name(std::move(*v));                                                                       \
        loadedLists.set(size_t(ListKey::name));                                                                 \
    }
    std::bitset<kListCount> loadedLists;
    TEGU_APP_STATE_SETTINGS(TEGU_LOAD_SETTING)
    TEGU_APP_STATE_LISTS(TEGU_LOAD_LIST)
#undef TEGU_LOAD_LIST
#undef TEGU_LOAD_SETTING
#undef TEGU_LOAD_SETTING_stored
#undef TEGU_LOAD_SETTING_repaired
#undef TEGU_LOAD_SETTING_memory

    loadSessions();

    // Repair the agents' mirrored models, when the agents were read.
    if (loadedLists.test(size_t(ListKey::acpClients))) {
        m_state.m_modelManager->addMissingACPMirrors();
        m_state.removeOrphanACPModels();
    }

    m_state.addDefaultSkillDirectory();
    repairUIMode();
    loadCustomTTSSettings();
    noteElementsSetAside();
}

} // namespace tegu
