#include "state/session_list.h"

#include "state/json_codec.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QtConcurrent/QtConcurrentMap>
#include <algorithm>
#include <numeric>

namespace tegu {

namespace {
std::unique_ptr<SessionSlot> makeSlot(ChatSession session)
{
    auto slot = std::make_unique<SessionSlot>();
    slot->session = std::move(session);
    return slot;
}

QByteArray compactJSON(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }
} // namespace

// Messages before the first stale one keep their bytes in place; the others and the fields
// that follow them are written again.
void refreshSessionSlot(SessionSlot& slot, qsizetype* sessionsEncoded, qsizetype* messagesEncoded)
{
    static const QByteArray open("{\"messages\":[");
    if (slot.fieldsStale) {
        // Copying shares the message list; dropping it from the copy leaves the original alone.
        ChatSession fields = slot.session;
        fields.messages = QList<Message>();
        QJsonObject object = fields.toJson();
        object.remove(QLatin1String("messages"));
        const QByteArray text = compactJSON(object);
        slot.fieldsJSON = text.size() > 2 ? QByteArray(",") + text.mid(1) : QByteArray("}");
        slot.fieldsStale = false;
        ++*sessionsEncoded;
    }
    const QList<Message>& messages = std::as_const(slot.session.messages);
    const qsizetype count = messages.size();
    const qsizetype first = std::min({slot.firstStaleMessage, count, slot.messageEnds.size()});
    QByteArray& out = slot.elementJSON;
    if (first == 0)
        out = open;
    else
        out.truncate(slot.messageEnds.at(first - 1));
    slot.messageEnds.resize(first);
    for (qsizetype i = first; i < count; ++i) {
        if (i > 0)
            out += ',';
        out += compactJSON(messages.at(i).toJson());
        slot.messageEnds.append(out.size());
    }
    out += ']';
    out += slot.fieldsJSON;
    *messagesEncoded += count - first;
    slot.firstStaleMessage = count;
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
    for (const auto& slot : m_slots)
        out.append(slot->session);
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
    SessionSlot& slot = slotAt(row);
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
        SessionSlot& slot = slotAt(row);
        slot.queued = false;
        const qsizetype messages = slot.session.messages.size();
        const bool stale = slot.fieldsStale || slot.firstStaleMessage < messages || slot.messageEnds.size() != messages;
        if (!stale && !realign)
            return;
        if (stale)
            refreshSessionSlot(slot, &stats.sessionsEncoded, &stats.messagesEncoded);
        m_rows[row] = Row{json::uuidText(slot.session.id), slot.elementJSON};
    };
    if (realign || m_scanNeeded) {
        for (qsizetype row = 0; row < count(); ++row)
            update(row);
    } else {
        for (SessionSlot* changed : m_changedSlots) {
            const auto it = std::find_if(m_slots.cbegin(), m_slots.cend(),
                                         [changed](const auto& held) { return held.get() == changed; });
            if (it != m_slots.cend())
                update(qsizetype(it - m_slots.cbegin()));
        }
    }
    m_changedSlots.clear();
    m_scanNeeded = false;
    m_joinNeeded = false;
    return m_rows;
}

std::optional<QString> SessionList::load(const QList<Row>& stored, bool keepStoredBytes)
{
    const size_t n = size_t(stored.size());
    std::vector<std::unique_ptr<SessionSlot>> loaded(n);
    std::vector<QString> errors(n);
    std::vector<qsizetype> indices(n);
    std::iota(indices.begin(), indices.end(), 0);
    QtConcurrent::blockingMap(indices, [&](qsizetype i) {
        const QByteArray& bytes = stored.at(i).bytes;
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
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
        refreshSessionSlot(*slot, &sessionsEncoded, &messagesEncoded);
        if (keepStoredBytes && slot->elementJSON == bytes)
            slot->elementJSON = bytes;
        loaded[size_t(i)] = std::move(slot);
    });
    for (size_t i = 0; i < n; ++i)
        if (!errors[i].isEmpty())
            return QStringLiteral("[%1]: %2").arg(i).arg(errors[i]);
    m_slots = std::move(loaded);
    m_changedSlots.clear();
    m_rows.clear();
    m_rows.reserve(qsizetype(n));
    for (const auto& slot : m_slots)
        m_rows.append(Row{json::uuidText(slot->session.id), slot->elementJSON});
    allChanged();
    return std::nullopt;
}

} // namespace tegu
