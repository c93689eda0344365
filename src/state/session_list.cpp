#include "state/session_list.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/json_codec.h"
#include "state/long_text_json.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QtConcurrent/QtConcurrentMap>
#include <algorithm>
#include <cstring>
#include <numeric>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[AppState] ");

std::unique_ptr<SessionSlot> makeSlot(ChatSession session)
{
    auto slot = std::make_unique<SessionSlot>();
    slot->session = std::move(session);
    return slot;
}

// Every text of a message that its JSON holds as it is and that may be long.
template <typename M, typename Fn>
void forEachText(M& m, Fn&& fn)
{
    auto optional = [&](auto& text) {
        if (text)
            fn(*text);
    };
    auto list = [&](auto& texts) {
        if (texts)
            for (auto& text : *texts)
                fn(text);
    };
    fn(m.content);
    optional(m.reasoningContent);
    optional(m.displayMsg);
    optional(m.parsedMarkdownJSON);
    list(m.images);
    list(m.responseImages);
    if (m.toolCalls) {
        for (auto& call : *m.toolCalls) {
            fn(call.query);
            optional(call.args);
            optional(call.error);
            optional(call.screenshotData);
            optional(call.confirmationMessage);
            list(call.infos);
        }
    }
    if (m.originToolCalls)
        for (auto& call : *m.originToolCalls)
            fn(call.arguments);
}

bool hasLongText(const Message& m)
{
    bool found = false;
    forEachText(m, [&found](const QString& text) { found = found || text.size() >= kLongTextChars; });
    return found;
}

// Stands in for the long text numbered k while the rest of its message is encoded: no text a
// message holds contains it (a control character and a number drawn for this run).
QString standIn(qsizetype k)
{
    static const QString prefix = QChar(1) + QUuid::createUuid().toString(QUuid::Id128) + QLatin1Char('#');
    return prefix + QString::number(k);
}

bool sameText(const QString& a, const QString& b)
{
    // A held buffer is never changed or freed: equal addresses mean equal texts.
    return a.size() == b.size() && ((a.constData() == b.constData() && a.data_ptr().isMutable()) || a == b);
}

// The slot's runs, appended to: short JSON joins the last run (a new one once it is full), a
// long text's JSON is a run of its own, shared with the encoded text.
struct RunWriter {
    SessionSlot& slot;

    void newRun()
    {
        slot.chunkStarts.append(slot.chunkStarts.last() + slot.chunks.last().size());
        slot.chunks.append(QByteArray());
    }
    void appendShort(QByteArrayView bytes)
    {
        if (slot.chunks.last().size() >= kSessionChunkBytes)
            newRun();
        slot.chunks.last().append(bytes);
    }
    // At least kSessionChunkBytes long, so the next short JSON starts a new run.
    void appendLong(const QByteArray& json)
    {
        if (!slot.chunks.last().isEmpty())
            newRun();
        slot.chunks.last() = json;
    }
    qsizetype end() const { return slot.chunkStarts.last() + slot.chunks.last().size(); }
};

// Writes the message's JSON with its long texts taken from earlier encodings where it still
// holds them: those of the same texts (by address, from any message encoded again) or of equal
// ones (from the message at the same place). Gives the long texts it holds now.
QList<EncodedText> writeMessage(RunWriter& out, const Message& message, const QHash<const QChar*, EncodedText>& held,
                                const QList<EncodedText>& before, AppState::SaveStats& stats)
{
    if (!hasLongText(message)) {
        const QByteArray json = json::compactJSON(message.toJson());
        stats.bytesEncoded += json.size();
        out.appendShort(json);
        return {};
    }
    QList<EncodedText> texts;
    QList<qsizetype> textOfStandIn;
    Message rest = message;
    forEachText(rest, [&](QString& text) {
        if (text.size() < kLongTextChars)
            return;
        auto same = [&text](const EncodedText& e) { return sameText(e.text, text); };
        qsizetype index = std::find_if(texts.cbegin(), texts.cend(), same) - texts.cbegin();
        if (index == texts.size()) {
            const auto at = held.constFind(text.constData());
            const auto equal = std::find_if(before.cbegin(), before.cend(), same);
            if (at != held.cend() && same(*at)) {
                texts.append(*at);
            } else if (equal != before.cend()) {
                texts.append(*equal);
            } else if (std::optional<QByteArray> ahead = encodedAhead(text)) {
                texts.append({text, *ahead});
            } else {
                texts.append({text, jsonString(text)});
                stats.bytesEncoded += texts.last().json.size();
            }
        }
        text = standIn(textOfStandIn.size());
        textOfStandIn.append(index);
    });
    const QByteArray json = json::compactJSON(rest.toJson());
    stats.bytesEncoded += json.size();
    struct Place {
        qsizetype at;
        qsizetype length;
        qsizetype text;
    };
    std::vector<Place> places;
    for (qsizetype k = 0; k < textOfStandIn.size(); ++k) {
        const QByteArray mark = jsonString(standIn(k));
        const qsizetype at = json.indexOf(mark);
        if (at < 0 || json.indexOf(mark, at + 1) >= 0) {
            // Not where it was put: the message is written whole.
            const QByteArray whole = json::compactJSON(message.toJson());
            stats.bytesEncoded += whole.size();
            out.appendShort(whole);
            return {};
        }
        places.push_back({at, mark.size(), textOfStandIn.at(k)});
    }
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.at < b.at; });
    qsizetype from = 0;
    for (const Place& place : places) {
        out.appendShort(QByteArrayView(json).sliced(from, place.at - from));
        out.appendLong(texts.at(place.text).json);
        from = place.at + place.length;
    }
    out.appendShort(QByteArrayView(json).sliced(from));
    return texts;
}

} // namespace

// Messages before the first stale one keep their bytes; the run holding the first stale one
// is cut there (a copy of at most that run while the store shares it), and the messages from
// there on and the closing are written again, their long texts reused while they are held.
void refreshSessionSlot(SessionSlot& slot, AppState::SaveStats& stats)
{
    static const QByteArray open("{\"messages\":[");
    if (slot.fieldsStale) {
        // Copying shares the message list; dropping it from the copy leaves the original alone.
        ChatSession fields = slot.session;
        fields.messages = QList<Message>();
        QJsonObject object = fields.toJson();
        object.remove(QLatin1String("messages"));
        const QByteArray text = json::compactJSON(object);
        slot.closingJSON = text.size() > 2 ? QByteArray("],") + text.mid(1) : QByteArray("]}");
        slot.fieldsStale = false;
        ++stats.sessionsEncoded;
        stats.bytesEncoded += slot.closingJSON.size();
    }
    const QList<Message>& messages = std::as_const(slot.session.messages);
    const qsizetype count = messages.size();
    qsizetype first = std::min({slot.firstStaleMessage, count, slot.messageEnds.size()});
    if (slot.chunks.isEmpty())
        first = 0; // never encoded here
    if (first == 0) {
        slot.chunks = {open};
        slot.chunkStarts = {0};
    } else {
        const qsizetype cut = slot.messageEnds.at(first - 1);
        // The last run that begins before the cut holds it (a short run: a message ends after
        // its long texts).
        const qsizetype run = qsizetype(std::lower_bound(slot.chunkStarts.cbegin(), slot.chunkStarts.cend(), cut)
                                        - slot.chunkStarts.cbegin()) - 1;
        slot.chunks.resize(run + 1);
        slot.chunkStarts.resize(run + 1);
        slot.chunks[run].truncate(cut - slot.chunkStarts.at(run));
    }
    slot.messageEnds.resize(first);
    // The long texts of the messages written again, found by their address.
    const QList<QList<EncodedText>> before = slot.messageTexts.mid(first);
    QHash<const QChar*, EncodedText> held;
    for (const QList<EncodedText>& texts : before)
        for (const EncodedText& e : texts)
            held.insert(e.text.constData(), e);
    slot.messageTexts.resize(first);
    RunWriter out{slot};
    for (qsizetype i = first; i < count; ++i) {
        if (i > 0)
            out.appendShort(",");
        const qsizetype sameRow = i - first;
        slot.messageTexts.append(writeMessage(out, messages.at(i), held,
                                              sameRow < before.size() ? before.at(sameRow) : QList<EncodedText>(), stats));
        slot.messageEnds.append(out.end());
    }
    stats.messagesEncoded += count - first;
    slot.firstStaleMessage = count;
    slot.storedJSON = QByteArray(); // the store holds it until this save replaces it
}

SessionList::Row SessionList::rowOf(const SessionSlot& slot)
{
    Row row{json::uuidText(slot.session.id), slot.storedJSON};
    if (!slot.chunks.isEmpty()) {
        row.bytes = slot.chunks.first();
        row.rest.reserve(slot.chunks.size());
        row.rest.append(slot.chunks.mid(1));
        row.rest.append(slot.closingJSON);
    }
    return row;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

qsizetype skipSpace(const char* p, qsizetype n, qsizetype i)
{
    while (i < n && isSpace(p[i]))
        ++i;
    return i;
}

// From the opening quote of a string to just after its closing one; -1 when it never closes.
qsizetype skipString(const char* p, qsizetype n, qsizetype i)
{
    ++i;
    while (i < n) {
        const void* quote = std::memchr(p + i, '"', size_t(n - i));
        if (!quote)
            return -1;
        const qsizetype at = static_cast<const char*>(quote) - p;
        qsizetype backslashes = 0;
        while (at - backslashes - 1 >= i && p[at - backslashes - 1] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return at + 1;
        i = at + 1;
    }
    return -1;
}

// From the first character of a value to just after it; -1 when its brackets or strings do not
// close. The inside of an object or array is checked by the parser when it is decoded.
qsizetype skipValue(const char* p, qsizetype n, qsizetype i)
{
    if (i >= n)
        return -1;
    if (p[i] == '"')
        return skipString(p, n, i);
    if (p[i] != '{' && p[i] != '[') {
        while (i < n && !isSpace(p[i]) && p[i] != ',' && p[i] != '}' && p[i] != ']')
            ++i;
        return i;
    }
    int depth = 0;
    while (i < n) {
        const char c = p[i];
        if (c == '"') {
            i = skipString(p, n, i);
            if (i < 0)
                return -1;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                return i + 1;
        }
        ++i;
    }
    return -1;
}

// A stored session split at its "messages" member: the other members as an object text, and
// whether the messages value is an array. Nothing when the text is not one JSON object whose
// members' strings and brackets close.
struct StoredParts {
    QByteArray fieldsObject; // {"messages":[],<the other members>}
    bool hasMessageArray = false;
};

std::optional<StoredParts> splitStoredSession(const QByteArray& text)
{
    static const QByteArray messagesKey("\"messages\"");
    const char* p = text.constData();
    const qsizetype n = text.size();
    qsizetype i = skipSpace(p, n, 0);
    if (i >= n || p[i] != '{')
        return std::nullopt;
    StoredParts parts;
    parts.fieldsObject = QByteArray("{\"messages\":[]");
    i = skipSpace(p, n, i + 1);
    if (i < n && p[i] == '}') {
        i = skipSpace(p, n, i + 1);
        return i == n ? std::optional(parts) : std::nullopt;
    }
    while (true) {
        if (i >= n || p[i] != '"')
            return std::nullopt;
        const qsizetype keyStart = i;
        i = skipString(p, n, i);
        if (i < 0)
            return std::nullopt;
        const QByteArrayView key(p + keyStart, i - keyStart);
        i = skipSpace(p, n, i);
        if (i >= n || p[i] != ':')
            return std::nullopt;
        const qsizetype valueStart = skipSpace(p, n, i + 1);
        i = skipValue(p, n, valueStart);
        if (i < 0 || i == valueStart)
            return std::nullopt;
        if (key == messagesKey) {
            parts.hasMessageArray = p[valueStart] == '[';
        } else {
            parts.fieldsObject += ',';
            parts.fieldsObject.append(p + keyStart, i - keyStart);
        }
        i = skipSpace(p, n, i);
        if (i < n && p[i] == ',') {
            i = skipSpace(p, n, i + 1);
            continue;
        }
        if (i >= n || p[i] != '}')
            return std::nullopt;
        i = skipSpace(p, n, i + 1);
        if (i != n)
            return std::nullopt;
        parts.fieldsObject += '}';
        return parts;
    }
}

Result<ChatSession, QString> decodeJSONText(const QByteArray& bytes)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return makeErr(QStringLiteral("invalid JSON: ") + parseError.errorString());
    return ChatSession::fromJson(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
}

// What a load needs of a stored session without its messages: its fields, the shape of the rest.
Result<ChatSession, QString> decodeFields(const QByteArray& bytes)
{
    const auto parts = splitStoredSession(bytes);
    // Not an object of that shape, or without a message list: the whole text is decoded, so
    // that the parser and the record say what is wrong.
    if (!parts || !parts->hasMessageArray)
        return decodeJSONText(bytes);
    return decodeJSONText(parts->fieldsObject);
}

} // namespace

Result<ChatSession, QString> decodeStoredSession(const QByteArray& bytes) { return decodeJSONText(bytes); }

Result<ChatSession, QString> decodeStoredSessionFields(const QByteArray& bytes)
{
    if (bytes.size() > SessionList::kMaxStoredBytes)
        return makeErr(QStringLiteral("%1 bytes, over the %2 bytes a session holds").arg(bytes.size()).arg(SessionList::kMaxStoredBytes));
    return decodeFields(bytes);
}

ChatSession AppState::SessionSnapshot::decode() const
{
    if (storedJSON.isEmpty())
        return session;
    auto decoded = decodeStoredSession(storedJSON);
    return decoded.isOk() ? std::move(decoded).value() : session;
}

void SessionList::decode(SessionSlot& slot) const
{
    ++m_decodeCount;
    auto decoded = decodeStoredSession(slot.storedJSON);
    if (!decoded.isOk()) {
        // Opened empty, the next message would store it as that message alone: it is set aside
        // as one left out at loading is, its row kept as stored until then.
        logLine(kTag + QStringLiteral("❌ 无法读取会话 %1 的消息（%2），该会话移出列表，原值将被备份")
                    .arg(json::uuidText(slot.session.id), redactText(decoded.error())));
        m_undecodable.push_back({json::uuidText(slot.session.id), slot.storedJSON, decoded.error()});
        slot.decoded = true;
        slot.unreadable = true;
        slot.fieldsStale = false;
        if (m_unreadableFound)
            m_unreadableFound();
        return;
    }
    slot.session.messages = std::move(decoded).value().messages;
    // The row keeps the stored bytes until the session changes; then it is encoded whole.
    slot.decoded = true;
    slot.fieldsStale = true;
    slot.firstStaleMessage = 0;
    slot.messageEnds.clear();
    slot.messageTexts.clear();
    slot.chunks.clear();
    slot.chunkStarts.clear();
}

SessionSlot& SessionList::slotAt(qsizetype row)
{
    SessionSlot& slot = *m_slots[size_t(row)];
    if (!slot.decoded)
        decode(slot);
    return slot;
}

const ChatSession& SessionList::sessionAt(qsizetype row) const
{
    SessionSlot& slot = *m_slots[size_t(row)];
    if (!slot.decoded)
        decode(slot);
    return slot.session;
}

bool SessionList::mayHold(qsizetype row, QByteArrayView text) const
{
    const SessionSlot& slot = *m_slots[size_t(row)];
    if (slot.decoded)
        return true;
    // The C library's search: at start-up every stored session is searched, and its search is
    // several times faster than QByteArrayView's on this text.
    return text.isEmpty()
        || memmem(slot.storedJSON.constData(), size_t(slot.storedJSON.size()), text.data(), size_t(text.size())) != nullptr;
}

qsizetype SessionList::indexOf(const QUuid& id) const
{
    if (m_rowOfIdStale) {
        m_rowOfId.clear();
        m_rowOfId.reserve(count());
        // From the back, so that the first of equal ids keeps its row.
        for (size_t i = m_slots.size(); i-- > 0;)
            m_rowOfId.insert(m_slots[i]->session.id, qsizetype(i));
        m_rowOfIdStale = false;
    }
    return m_rowOfId.value(id, -1);
}

QList<ChatSession> SessionList::all() const
{
    QList<ChatSession> out;
    out.reserve(count());
    for (qsizetype row = 0; row < count(); ++row)
        out.append(sessionAt(row));
    return out;
}

QList<AppState::SessionSnapshot> SessionList::snapshots() const
{
    QList<AppState::SessionSnapshot> out;
    out.reserve(count());
    for (const auto& slot : m_slots)
        out.append({slot->session, slot->decoded ? QByteArray() : slot->storedJSON});
    return out;
}

void SessionList::replaceAll(QList<ChatSession> sessions)
{
    m_slots.clear();
    m_changedSlots.clear();
    m_slots.reserve(size_t(sessions.size()));
    for (ChatSession& s : sessions)
        m_slots.push_back(makeSlot(std::move(s)));
    m_rows = QList<Row>(count());
    allChanged();
}

void SessionList::insert(qsizetype row, ChatSession session)
{
    m_slots.insert(m_slots.begin() + row, makeSlot(std::move(session)));
    m_rowOfIdStale = true;
    m_rows.insert(row, Row{});
    slotChanged(m_slots[size_t(row)].get());
}

void SessionList::remove(qsizetype row)
{
    SessionSlot* removed = m_slots[size_t(row)].get();
    if (removed->queued)
        m_changedSlots.erase(std::find(m_changedSlots.begin(), m_changedSlots.end(), removed));
    m_slots.erase(m_slots.begin() + row);
    m_rowOfIdStale = true;
    if (row < m_rows.size())
        m_rows.removeAt(row);
    m_joinNeeded = true;
}

void SessionList::slotChanged(SessionSlot* slot)
{
    if (!slot->queued) {
        slot->queued = true;
        m_changedSlots.push_back(slot);
    }
    m_joinNeeded = true;
}

void SessionList::modify(qsizetype row, AppState::SessionChange change, const std::function<void(ChatSession&)>& fn)
{
    SessionSlot& slot = slotAt(row); // decoded
    if (slot.unreadable)
        return; // kept as stored until it is set aside
    const qsizetype before = slot.session.messages.size();
    const QUuid idBefore = slot.session.id;
    fn(slot.session);
    if (slot.session.id != idBefore)
        m_rowOfIdStale = true;
    const qsizetype after = slot.session.messages.size();
    slot.fieldsStale = true;
    qsizetype firstStale = slot.firstStaleMessage;
    switch (change) {
    case AppState::SessionChange::whole:
        firstStale = 0;
        break;
    case AppState::SessionChange::fields:
        // Messages were not meant to change; a changed count still re-encodes what moved.
        if (after != before)
            firstStale = std::min(firstStale, std::min(before, after));
        break;
    case AppState::SessionChange::tail:
        firstStale = std::min(firstStale, std::max<qsizetype>(0, std::min(before, after) - 1));
        break;
    }
    slot.firstStaleMessage = firstStale;
    slotChanged(&slot);
}

const QList<SessionList::Row>& SessionList::rowsForSave(AppState::SaveStats& stats)
{
    // Sessions changed through the row operations are queued; after any other change the
    // markers of every session are looked at. Changed ones are encoded again and replace
    // their row; rows out of step (the list changed behind the row operations) are all taken
    // again from the sessions' own JSON.
    const bool realign = m_rows.size() != count();
    if (realign)
        m_rows = QList<Row>(count());
    auto update = [&](qsizetype row) {
        SessionSlot& slot = *m_slots[size_t(row)];
        slot.queued = false;
        if (!slot.decoded) {
            // Never decoded, so never changed: the row keeps the stored bytes.
            if (realign)
                m_rows[row] = rowOf(slot);
            return;
        }
        const qsizetype messages = slot.session.messages.size();
        const bool stale = slot.fieldsStale || slot.firstStaleMessage < messages || slot.messageEnds.size() != messages;
        if (!stale && !realign)
            return;
        if (stale)
            refreshSessionSlot(slot, stats);
        m_rows[row] = rowOf(slot);
    };
    if (realign || m_scanNeeded) {
        for (qsizetype row = 0; row < count(); ++row)
            update(row);
    } else {
        for (SessionSlot* changed : m_changedSlots) {
            // Found by its id; a twin further down (ids may repeat) by looking at every row.
            qsizetype row = indexOf(changed->session.id);
            if (row < 0 || m_slots[size_t(row)].get() != changed) {
                const auto it = std::find_if(m_slots.cbegin(), m_slots.cend(),
                                             [changed](const auto& held) { return held.get() == changed; });
                row = it != m_slots.cend() ? qsizetype(it - m_slots.cbegin()) : -1;
            }
            if (row >= 0)
                update(row);
        }
    }
    m_changedSlots.clear();
    m_scanNeeded = false;
    m_joinNeeded = false;
    return m_rows;
}

void SessionList::load(const QList<Row>& stored, bool keepStoredBytes)
{
    const size_t n = size_t(stored.size());
    std::vector<std::unique_ptr<SessionSlot>> loaded(n);
    std::vector<QString> errors(n);
    std::vector<qsizetype> indices(n);
    std::iota(indices.begin(), indices.end(), 0);
    QtConcurrent::blockingMap(&backgroundPool(BackgroundPool::compute), indices, [&](qsizetype i) {
        const QByteArray& given = stored.at(i).bytes;
        if (given.size() > kMaxStoredBytes) {
            errors[size_t(i)] = QStringLiteral("%1 bytes, over the %2 bytes a session holds").arg(given.size()).arg(kMaxStoredBytes);
            return;
        }
        QByteArray bytes = keepStoredBytes ? given : QByteArray(given.constData(), given.size());
        auto fields = decodeFields(bytes);
        if (fields.isErr()) {
            errors[size_t(i)] = fields.error();
            return;
        }
        auto slot = std::make_unique<SessionSlot>();
        slot->session = std::move(fields).value();
        slot->session.messages = QList<Message>();
        slot->decoded = false;
        slot->storedJSON = std::move(bytes);
        loaded[size_t(i)] = std::move(slot);
    });
    // A session that cannot be read costs itself only: the others load, and it is kept as
    // stored until a save backs it up and drops its row.
    m_slots.clear();
    m_slots.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (loaded[i]) {
            m_slots.push_back(std::move(loaded[i]));
            continue;
        }
        const Row& row = stored.at(qsizetype(i));
        const QString label = row.id.isEmpty() ? QStringLiteral("[%1]").arg(i) : row.id;
        logLine(kTag + QStringLiteral("❌ 无法读取已保存的会话 %1（%2），该会话未载入，原值将被备份")
                    .arg(label, redactText(errors[i])));
        const QByteArray& given = row.bytes;
        m_undecodable.push_back({label, keepStoredBytes ? given : QByteArray(given.constData(), given.size()),
                                 errors[i]});
    }
    m_changedSlots.clear();
    m_rows.clear();
    m_rows.reserve(count());
    for (const auto& slot : m_slots)
        m_rows.append(rowOf(*slot));
    // The rows are the stored ones; the next save hands them over (converting a list stored
    // whole into rows) without encoding any session.
    m_scanNeeded = false;
    m_joinNeeded = true;
    m_rowOfIdStale = true;
}

} // namespace tegu
