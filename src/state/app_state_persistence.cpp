// Saving the state to the store and loading it back at start-up.

#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/app_state_p.h"
#include "state/json_codec.h"
#include "state/model_manager.h"

#include <QHash>
#include <QJsonParseError>
#include <QSet>
#include <QtConcurrent/QtConcurrentMap>
#include <bitset>
#include <numeric>
#include <type_traits>

namespace tegu {

using state_detail::compactJSON;
using state_detail::EncodedSession;

namespace {
// Saves the state to the store in one batch and rebuilds it at start-up. Saving relies on caches:
// outdated lists and sessions are encoded again, while the rest reuse bytes from an earlier save
// or from loading. Loading reads the settings and lists through macro-generated code, decodes the
// sessions on the thread pool, then repairs what depends on them. A value that cannot be read is
// noted through noteUnreadable and the state keeps what it had; the next save copies the stored
// original to a backup key in the same batch as the new values.
const QString kTag = QStringLiteral("[AppState] ");
const QString kChatSessions = QStringLiteral("chatSessions");
} // namespace

// --- encoded sessions -------------------------------------------------------------------------

// Messages before the first stale one keep their bytes in place; the others and the fields
// that follow them are written again.
void state_detail::refreshSlot(AppState::SessionSlot& slot, qsizetype* sessionsEncoded, qsizetype* messagesEncoded)
{
    static const QByteArray open("{\"messages\":[");
    if (slot.fieldsStale) {
        // Copying shares the message list; dropping it from the copy leaves the original alone.
        ChatSession fields = slot.session;
        fields.messages = QList<Message>();
        // toJson may still write a "messages" key for the emptied list, so it is removed;
        // otherwise the stored object could hold that key twice.
        QJsonObject object = fields.toJson();
        object.remove(QLatin1String("messages"));
        const QByteArray text = compactJSON(object);
        // Swaps the opening brace for a comma, so the text can follow the closing bracket of the
        // messages: {"id":"a"} becomes ,"id":"a"}. An empty object is the two characters {} and
        // leaves just the closing brace.
        slot.fieldsJSON = text.size() > 2 ? QByteArray(",") + text.mid(1) : QByteArray("}");
        slot.fieldsStale = false;
        ++*sessionsEncoded;
    }
    const QList<Message>& messages = std::as_const(slot.session.messages);
    const qsizetype count = messages.size();
    // The number of messages whose bytes can stay, limited by the stale marker, by the current
    // count (messages may have been removed) and by the ends on record. With ends 20, 41, 60 and
    // the marker at 2, first is 2: the buffer is cut at byte 41 and only the third message is
    // encoded again.
    const qsizetype first = std::min({slot.firstStaleMessage, count, slot.messageEnds.size()});
    QByteArray& out = slot.elementJSON;
    // Starting over also covers a session without messages. Otherwise the cut drops the old
    // closing bracket and fields along with the outdated messages, which is why both are appended
    // again below.
    if (first == 0)
        out = open;
    else
        out.truncate(slot.messageEnds.at(first - 1));
    slot.messageEnds.resize(first);
    for (qsizetype i = first; i < count; ++i) {
        if (i > 0)
            out += ',';
        out += compactJSON(messages.at(i).toJson());
        // Recorded before the next comma is written, so a later cut at this offset leaves no
        // trailing comma behind.
        slot.messageEnds.append(out.size());
    }
    out += ']';
    out += slot.fieldsJSON;
    *messagesEncoded += count - first;
    // Marks the messages as current; together with the cleared fieldsStale this lets saveData skip
    // the slot until something changes.
    slot.firstStaleMessage = count;
}

// Walks the text once, tracking strings and nesting depth, and cuts only at commas of the outer
// array. For [1, {"a":[2]}] it returns (1, 1) and (4, 9): the comma and brackets inside an element
// do not split it.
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
    // A negative start means that no element has begun since the last comma. lastNonSpace marks
    // where the element ends, so whitespace before a comma or bracket is left out of its range.
    qsizetype start = -1;
    qsizetype lastNonSpace = -1;
    int depth = 0;
    bool inString = false;
    bool sawComma = false;
    for (; i < n; ++i) {
        const char c = p[i];
        if (inString) {
            // Skips the escaped character as well, so the quote in \" does not end the string. If
            // the text stops right after the backslash, i passes n and the check after the loop
            // rejects it.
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
            // A separator with no element before it: [] ends the scan with an empty result, while
            // [,1] and [1,] are refused.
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
        // Both kinds of bracket share one counter, so only their balance is checked. The text [{]]
        // passes with the element {], and the parse of that element in loadSessions then reports
        // the error.
        if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']')
            --depth;
        // Only a stray closing brace gets here, since a closing bracket at depth 0 was handled
        // above as the end of the array.
        if (depth < 0)
            return std::nullopt;
        lastNonSpace = i;
    }
    if (i >= n)
        return std::nullopt; // no closing bracket
    // After the closing bracket only whitespace may follow.
    for (++i; i < n; ++i)
        if (!isSpace(p[i]))
            return std::nullopt;
    return out;
}

namespace {
// Wraps the document in a QJsonValue, the type the fromJson functions here take. A document that
// is not an array comes back as an object, and error is written only when parsing fails.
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

// Tells at compile time whether a setting's type is an optional, so that readSetting and
// writeSetting can pick the branch for optional records.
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
    // Leaves unreadable empty when the key is absent. loadData relies on this: an empty reason
    // means there is nothing to back up, a filled one means a stored value was refused.
    auto wrongKind = [&](const char* reason) {
        if (store.contains(key))
            *unreadable = QString::fromLatin1(reason);
        return std::optional<T>();
    };
    // The branches go from special to general. Optional identifiers and dates come before the
    // general optional branch because they are stored as text and as a date, not as JSON data; in
    // a different order they would be treated as records.
    if constexpr (std::is_same_v<T, bool>) {
        const auto v = store.boolean(key);
        // Tests whether a value was found, not what it is, so a stored false is returned as a
        // proper result. The same holds for a stored 0 in the next two branches.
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
        // The result is an optional inside an optional: the outer one says that the stored value
        // was usable, the inner one is the setting itself.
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
    // The branches must match those of readSetting: a type written as one kind and read as another
    // would be reported as unreadable at the next launch.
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
        // An invalid date counts as absent too and removes the key.
        if (v && v->isValid())
            b.setDate(key, *v);
        else
            b.remove(key);
    } else if constexpr (IsOptional<T>::value) {
        if (v)
            b.setData(key, compactJSON(v->toJson()));
        else
            b.remove(key);
    } else {
        // A plain record has no absent state, so its key is written on each call.
        b.setData(key, compactJSON(v.toJson()));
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

// Gives a record's id as text for its row; ids that are not a QUuid are returned as they are.
template <typename T>
QString elementId(const T& record)
{
    if constexpr (std::is_same_v<decltype(record.id), QUuid>)
        return json::uuidText(record.id);
    else
        return record.id;
}
} // namespace

// Writes a list either as one JSON value or as one row per record. For rows, the records and their
// encoded bytes from the last encoding are kept side by side, so that changing one record in a
// long list costs one encoding rather than all of them.
template <typename T>
void AppState::saveList(UserDefaults::Batch& b, ListKey key, const QString& name, const QList<T>& list)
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
            // Maps each saved id to its row. Records and bytes belong together by position, so the
            // map is filled only when both have the same length; left empty, it makes the loop
            // encode every record.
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
                // The id finds the candidate and the comparison decides. If A, B becomes C, A, B
                // with B edited, A keeps its bytes although it moved, while C and B are encoded
                // and counted.
                if (row != savedRow.cend() && saved->at(*row) == record) {
                    elements.append({std::move(id), cached->at(*row).bytes});
                } else {
                    elements.append({std::move(id), compactJSON(record.toJson())});
                    ++m_lastSaveStats.elementsEncoded;
                }
            }
            // Replaced only now, because the loop above still reads the old bytes through cached
            // and the old records through saved. The new snapshot copies the QList, which shares
            // its data until one side changes.
            cached = std::move(elements);
            m_listElementsRecords[k] = std::make_shared<const QList<T>>(list);
            m_listElementsStale[k] = false;
            ++m_lastSaveStats.listsEncoded;
        }
        b.setElements(name, *cached);
    }
}

// Encodes the list only while the cache entry is empty. Code that changes the list has to clear
// the entry, or the next save writes the old text again.
template <typename T>
QByteArray AppState::listJSON(ListKey key, const QList<T>& list)
{
    std::optional<QByteArray>& cached = m_listJson[size_t(key)];
    if (!cached) {
        cached = json::encodeList(list);
        ++m_lastSaveStats.listsEncoded;
    }
    return *cached;
}

// Adds a copy of each value that loading could not use to the batch. It has to run before the new
// values replace the originals, as it reads them from m_store.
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
        // If the backup key is already taken, a number is added, starting with -2, until the key
        // is free; an earlier backup is not overwritten.
        for (int n = 2; m_store.contains(backupKey); ++n)
            backupKey = key + QStringLiteral(".unreadable.") + stamp + QLatin1Char('-') + QString::number(n);
        bool copied = true;
        // Copied under its own kind, so the backup holds the same type of value as the original.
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
            // A date has no neutral value to fall back on, so when it cannot be read no backup is
            // written and the log says so.
            if (const auto date = m_store.date(key))
                batch.setDate(backupKey, *date);
            else
                copied = false;
            break;
        }
        if (copied) {
            logLine(kTag + QStringLiteral("❌ 无法读取已保存的 \"%1\"（%2），原值已备份到 \"%3\"")
                        .arg(key, redactText(it.value()), backupKey));
            ++m_lastSaveStats.backupsWritten;
        } else {
            logLine(kTag + QStringLiteral("❌ 无法读取已保存的 \"%1\"（%2），原值无法备份，将被覆盖")
                        .arg(key, redactText(it.value())));
        }
    }
    // Once handled, a key is not backed up again by later saves, which would otherwise copy the
    // new value as if it were the unreadable one.
    m_unreadable.clear();
}

void AppState::saveData()
{
    // While m_isInitializing is set nothing is written, so a partly loaded state cannot replace
    // stored values.
    if (m_isInitializing)
        return;
    m_lastSaveStats = SaveStats{};
    ++m_saveCount;
    // The writes below are gathered in this batch and handed to the store together by commit at
    // the end.
    UserDefaults::Batch b = m_store.batch();
    // The copies of unreadable values go in the same transaction as their overwrite.
    writeBackups(b);

// The storage word of each row in the settings table picks one of these macros by token pasting. A
// memory row expands to nothing and is not saved; a stored row named abc writes m_abc under the
// key "abc". A repaired row is saved the same way and differs only in loading.
#define TEGU_SAVE_SETTING_memory(T, name)
#define TEGU_SAVE_SETTING_stored(T, name) writeSetting(b, QStringLiteral(#name), m_##name);
#define TEGU_SAVE_SETTING_repaired(T, name) TEGU_SAVE_SETTING_stored(T, name)
#define TEGU_SAVE_SETTING(T, name, Name, storage, initial, onSet) TEGU_SAVE_SETTING_##storage(T, name)
#define TEGU_SAVE_LIST(T, name, Name) saveList(b, ListKey::name, QStringLiteral(#name), m_##name);
    TEGU_APP_STATE_SETTINGS(TEGU_SAVE_SETTING)
    TEGU_APP_STATE_LISTS(TEGU_SAVE_LIST)
#undef TEGU_SAVE_LIST
#undef TEGU_SAVE_SETTING
#undef TEGU_SAVE_SETTING_repaired
#undef TEGU_SAVE_SETTING_stored
#undef TEGU_SAVE_SETTING_memory
    b.setData(QStringLiteral("customTTSSettings"), json::encodeList(m_customTTSSettings));
    // The sessions are skipped when none changed. A missing key forces the write even then, so
    // that the store gets its sessions back.
    if (m_sessionsJoinNeeded || !m_store.contains(kChatSessions)) {
        // Sessions changed through the row operations are queued; after any other change
        // the markers of every session are looked at. Changed ones are encoded again and
        // replace their row; rows out of step (the list changed behind the row operations)
        // are all taken again from the sessions' own JSON.
        const bool realign = m_encodedSessions.size() != chatSessionCount();
        if (realign)
            m_encodedSessions = QList<EncodedSession>(chatSessionCount());
        auto update = [&](qsizetype row) {
            SessionSlot& slot = *m_sessions[size_t(row)];
            // Cleared even if the slot turns out to be current, since the list of changed slots is
            // emptied below and the slot must be able to enter it again.
            slot.queued = false;
            const qsizetype count = slot.session.messages.size();
            // The comparison of counts catches messages removed from the end: with 5 recorded ends
            // and 4 messages the other two markers may look current, yet the bytes still hold the
            // fifth.
            const bool stale = slot.fieldsStale || slot.firstStaleMessage < count || slot.messageEnds.size() != count;
            if (!stale && !realign)
                return;
            if (stale)
                state_detail::refreshSlot(slot, &m_lastSaveStats.sessionsEncoded, &m_lastSaveStats.messagesEncoded);
            // The row shares the slot's buffer. When refreshSlot later edits the slot, QByteArray
            // copies on write, so this row keeps its bytes until it is replaced here.
            m_encodedSessions[row] = EncodedSession{json::uuidText(slot.session.id), slot.elementJSON};
        };
        if (realign || m_sessionsScanNeeded) {
            for (qsizetype row = 0; row < chatSessionCount(); ++row)
                update(row);
        } else {
            for (SessionSlot* changed : m_changedSlots) {
                // A queued session may have been deleted since. Its pointer is only compared with
                // the slots still held, not followed, so a deleted one is not found and is
                // skipped.
                const auto it = std::find_if(m_sessions.cbegin(), m_sessions.cend(),
                                             [changed](const auto& held) { return held.get() == changed; });
                if (it != m_sessions.cend())
                    update(qsizetype(it - m_sessions.cbegin()));
            }
        }
        m_changedSlots.clear();
        m_sessionsScanNeeded = false;
        // One row per session: the store writes the sessions whose JSON changed or moved.
        b.setElements(kChatSessions, m_encodedSessions);
        m_sessionsJoinNeeded = false;
        m_lastSaveStats.sessionsJoined = true;
    }
    b.commit();
}

// --- loading ----------------------------------------------------------------------------------

void AppState::noteUnreadable(const QString& key, const QString& reason)
{
    // Only notes the key and the reason; the stored value stays in place until writeBackups deals
    // with it at the next save.
    m_unreadable.insert(key, reason);
}


// Returns no value both for an absent key and for an unusable one, but only the latter is noted.
// In both cases the caller leaves the current list alone.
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

// Loads either all the sessions or none: if one element fails, the function returns before
// m_sessions is touched. keepStoredBytes says whether the slots may hold on to the passed buffers.
void AppState::loadSessions(const UserDefaults::Elements& stored, bool keepStoredBytes)
{
    // Each element is parsed, decoded and encoded again for later saves on the thread pool.
    const size_t count = size_t(stored.size());
    // Sized in advance so that each task writes only to its own index and the tasks need no lock.
    std::vector<std::unique_ptr<SessionSlot>> loaded(count);
    std::vector<QString> errors(count);
    std::vector<qsizetype> indices(count);
    std::iota(indices.begin(), indices.end(), 0);
    QtConcurrent::blockingMap(indices, [&](qsizetype i) {
        const QByteArray& bytes = stored.at(i).bytes;
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            errors[size_t(i)] = QStringLiteral("invalid JSON: ") + parseError.errorString();
            return;
        }
        // An array is passed on too, which leaves it to ChatSession::fromJson to accept or refuse
        // it.
        auto session = ChatSession::fromJson(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
        if (session.isErr()) {
            errors[size_t(i)] = session.error();
            return;
        }
        auto slot = std::make_unique<SessionSlot>();
        slot->session = std::move(session).value();
        // Local counters, because the tasks run in parallel and encoding during loading is not
        // part of a save's statistics.
        qsizetype sessionsEncoded = 0;
        qsizetype messagesEncoded = 0;
        state_detail::refreshSlot(*slot, &sessionsEncoded, &messagesEncoded);
        // When the new encoding equals the stored bytes, the stored buffer is taken instead, so
        // one copy serves both sides. Slices of a larger text must not be kept this way, as they
        // own no memory.
        if (keepStoredBytes && slot->elementJSON == bytes)
            slot->elementJSON = bytes;
        loaded[size_t(i)] = std::move(slot);
    });
    // Runs after blockingMap has finished all tasks, so the errors are complete. The first one in
    // stored order is reported with its index.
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
        m_encodedSessions.append(EncodedSession{json::uuidText(slot->session.id), slot->elementJSON});
    sessionsChanged();
    emit chatSessionsReset();
}

void AppState::loadData()
{
    // The settings and lists of the tables: a usable stored value replaces the initial one.
#define TEGU_LOAD_SETTING_memory(T, name, Name)
// Empty on purpose: a repaired setting is not read with the others but handled on its own further
// down in loadData.
#define TEGU_LOAD_SETTING_repaired(T, name, Name)
// Goes through the setter rather than the member. Without a usable value the initial one stays,
// and a non-empty reason sends the key to noteUnreadable.
#define TEGU_LOAD_SETTING_stored(T, name, Name)                                                                 \
    {                                                                                                           \
        QString unreadable;                                                                                     \
        if (auto v = readSetting<T>(m_store, QStringLiteral(#name), &unreadable))                               \
            set##Name(std::move(*v));                                                                           \
        else if (!unreadable.isEmpty())                                                                         \
            noteUnreadable(QStringLiteral(#name), unreadable);                                                  \
    }
#define TEGU_LOAD_SETTING(T, name, Name, storage, initial, onSet) TEGU_LOAD_SETTING_##storage(T, name, Name)
// Sets the list's bit only when it was really read, which lets the later steps tell an empty
// stored list from one that is missing or unreadable.
#define TEGU_LOAD_LIST(T, name, Name)                                                                           \
    if (auto v = readStoredList<T>(QStringLiteral(#name))) {                                                    \
        set##Name(std::move(*v));                                                                               \
        loadedLists.set(size_t(ListKey::name));                                                                 \
    }
    std::bitset<size_t(ListKey::count)> loadedLists;
    TEGU_APP_STATE_SETTINGS(TEGU_LOAD_SETTING)
    TEGU_APP_STATE_LISTS(TEGU_LOAD_LIST)
#undef TEGU_LOAD_LIST
#undef TEGU_LOAD_SETTING
#undef TEGU_LOAD_SETTING_stored
#undef TEGU_LOAD_SETTING_repaired
#undef TEGU_LOAD_SETTING_memory

    if (m_store.contains(kChatSessions)) {
        // The form with one row per session comes first; its buffers own their bytes, so
        // loadSessions may keep them.
        if (const auto elements = m_store.elements(kChatSessions)) {
            loadSessions(*elements, true);
        } else if (const auto data = m_store.data(kChatSessions)) {
            // Stored whole (by an earlier build, or an import): the elements are found without
            // parsing; the first save stores them one row each.
            if (const auto ranges = state_detail::splitArrayElements(*data)) {
                UserDefaults::Elements slices;
                slices.reserve(qsizetype(ranges->size()));
                // fromRawData does not copy: the slices point into data, which outlives the call
                // because loadSessions waits for its tasks. The id is left empty since
                // loadSessions takes it from the decoded session.
                for (const auto& [start, length] : *ranges)
                    slices.append({QString(), QByteArray::fromRawData(data->constData() + start, length)});
                loadSessions(slices, false);
            } else {
                // Parsed in full only to get a precise reason. Should the parser accept the text
                // after all, the fixed text is noted instead.
                auto parsed = json::parseArray(*data);
                noteUnreadable(kChatSessions, parsed.isErr() ? parsed.error() : QStringLiteral("not a plain array"));
            }
        } else
            noteUnreadable(kChatSessions, QStringLiteral("not stored as data"));
    }

    // Repair the agents' mirrored models, when the agents were read.
    if (loadedLists.test(size_t(ListKey::acpClients))) {
        // Needs the list of agents: if it had not been read, the mirrors of stored agents would
        // look like orphans and be removed. Missing mirrors are added before orphans are dropped.
        m_modelManager->addMissingACPMirrors();
        removeOrphanACPModels();
    }

    addDefaultSkillDirectory();

    // Write the repaired interface mode back: a missing or unknown "uiMode" is replaced at
    // once (the one write of loading).
    {
        const QString key = QStringLiteral("uiMode");
        const auto text = m_store.string(key);
        logLine(QStringLiteral("Saved uiMode string from UserDefaults: ") + (text ? *text : QStringLiteral("nil")));
        // Missing text and an unknown mode both end up without a value here and take the same path
        // to the regular mode.
        const auto mode = text ? uiModeFromRaw(*text) : std::nullopt;
        if (mode) {
            logLine(QStringLiteral("Successfully decoded uiMode: ")
                    + QLatin1String(*mode == UIMode::regular ? "regular" : "compact"));
            setUiMode(*mode);
        } else {
            logLine(QStringLiteral("Failed to decode uiMode, using default: .regular"));
            setUiMode(UIMode::regular);
            // Written straight to the store, not through saveData, so only this key changes.
            m_store.setString(key, rawValue(UIMode::regular));
        }
    }

    // Take a single stored speech service (an older form) as a list of one.
    {
        const QString key = QStringLiteral("customTTSSettings");
        if (m_store.contains(key)) {
            if (const auto data = m_store.data(key)) {
                // The list form is tried first. Only when that fails is the same data parsed again
                // as a single service, which then becomes a list with one entry.
                auto list = json::decodeList<CustomTTSSettings>(*data);
                if (list.isOk()) {
                    setCustomTTSSettings(std::move(list).value());
                } else {
                    QString error;
                    const auto value = parseJSONText(*data, &error);
                    // If the text is not even valid JSON, the parse error is wrapped as a failed
                    // result, so one check below covers both kinds of failure. What is noted in
                    // the end is the error of the list form.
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
}

} // namespace tegu
