#pragma once
// The chat sessions in display order, each with the pieces of its stored JSON, and the rows
// the store received at the last save: a save encodes again only the sessions that changed.
//
// A loaded session keeps its stored bytes and decodes only its fields (what the session
// list shows); its messages are decoded on first use. A session never decoded is never
// encoded again: its row keeps the store's own buffer.

#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/chat_session.h"

#include <QByteArray>
#include <QHash>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tegu {

// The size at which a run of encoded messages is closed and the next message starts another.
constexpr qsizetype kSessionChunkBytes = 32 * 1024;

// A long text of a message as last encoded: a save that writes the message again reuses the
// text's JSON while the message still holds the same text. Holding the text keeps its buffer
// alive and unchanged (a change to a shared text copies it first).
struct EncodedText {
    QString text;
    QByteArray json; // the JSON string, quotes included
};

// One session with its stored JSON, kept between saves.
struct SessionSlot {
    // Every field; the messages only once decoded.
    ChatSession session;
    // False while the messages are only in storedJSON, as loaded.
    bool decoded = true;
    // The whole session as loaded, {"messages":[...],...}: the store's own buffer, kept until
    // the session is first encoded here.
    QByteArray storedJSON;
    // The session as encoded here, in pieces handed to the store as they are: the messages'
    // JSON in runs of about kSessionChunkBytes (the first run opens with {"messages":[), so that a
    // change near the end copies only the last run, then closingJSON.
    QList<QByteArray> chunks;
    QList<qsizetype> chunkStarts; // where each run begins in the whole text
    // "]" and the session object's other members: "],\"id\":...}" (or "]}" with none).
    QByteArray closingJSON;
    // Where each message's JSON ends in the whole text; entries from firstStaleMessage on are outdated.
    QList<qsizetype> messageEnds;
    qsizetype firstStaleMessage = 0;
    // The long texts of each encoded message, whose JSON are runs of their own in chunks.
    QList<QList<EncodedText>> messageTexts;
    bool fieldsStale = true;
    bool queued = false; // in the list of changed sessions
    // Its messages could not be decoded when first used: it holds none, is never changed or
    // encoded here, and is to be set aside (left out of the list, its stored bytes kept).
    bool unreadable = false;
};

class SessionList {
public:
    using Row = UserDefaults::Element;
    // The largest stored session that loads: a long history with its tool output and inline
    // media stays far below; a larger one is set aside like one that cannot be read.
    static constexpr qint64 kMaxStoredBytes = qint64(512) << 20;

    qsizetype count() const { return qsizetype(m_slots.size()); }
    bool isEmpty() const { return m_slots.empty(); }
    // The session at row with its messages, decoded first when needed.
    SessionSlot& slotAt(qsizetype row);
    const ChatSession& sessionAt(qsizetype row) const;
    // The session at row with every field but, unless decoded, without its messages.
    const ChatSession& fieldsAt(qsizetype row) const { return m_slots[size_t(row)]->session; }
    bool isDecoded(qsizetype row) const { return m_slots[size_t(row)]->decoded; }
    // False only when the session is not decoded and its stored JSON lacks text.
    bool mayHold(qsizetype row, QByteArrayView text) const;
    // Row of the first session with this id from the front, or -1.
    qsizetype indexOf(const QUuid& id) const;
    // Every session, decoded.
    QList<ChatSession> all() const;
    QList<AppState::SessionSnapshot> snapshots() const;
    // Sessions decoded since loading (diagnostics).
    qint64 decodeCount() const { return m_decodeCount; }

    // Replaces the whole list; every session is encoded at the next save.
    void replaceAll(QList<ChatSession> sessions);
    void insert(qsizetype row, ChatSession session); // row within [0, count]
    void remove(qsizetype row);
    // Runs fn on the session at row and marks what change says it may have touched.
    void modify(qsizetype row, AppState::SessionChange change, const std::function<void(ChatSession&)>& fn);
    // This session changed (its stale markers set): the next save looks at it alone.
    void slotChanged(SessionSlot* slot);

    // The session's row as the store takes it: its stored bytes, or the pieces encoded here.
    static Row rowOf(const SessionSlot& slot);

    // Whether "chatSessions" must be handed to the store at the next save.
    bool saveNeeded() const { return m_joinNeeded; }
    // Encodes what changed and gives one row per session, as the store takes them.
    const QList<Row>& rowsForSave(AppState::SaveStats& stats);

    // Replaces the list by the stored rows. Each row's structure is checked and its fields are
    // decoded on the thread pool; the messages stay in the row's bytes until first used.
    // keepStoredBytes: the rows are the store's own buffers, held as they are; otherwise
    // (slices of a list stored whole) they are copied. A row whose fields cannot be decoded is
    // left out (with a log line) and kept with the undecodable ones; the others load.
    void load(const QList<Row>& stored, bool keepStoredBytes);

    // A stored session that could not be decoded: its fields at loading (it is left out), or its
    // messages when first used (it opens without them). Its stored bytes are to be backed up
    // before a save may overwrite them.
    struct Undecodable {
        QString label; // the session's id, or its place in a list stored whole
        QByteArray bytes;
        QString reason;
    };
    std::vector<Undecodable> takeUndecodable() { return std::exchange(m_undecodable, {}); }
    // Called (on the thread that used it) when a session's messages are found undecodable at
    // first use; it must not change the list then.
    void setUnreadableFound(std::function<void()> found) { m_unreadableFound = std::move(found); }
    bool isUnreadable(qsizetype row) const { return m_slots[size_t(row)]->unreadable; }

private:
    void decode(SessionSlot& slot) const;
    // Every session is new (replaced): the next save looks at each.
    void allChanged()
    {
        m_joinNeeded = true;
        m_scanNeeded = true;
        m_rowOfIdStale = true;
    }

    std::vector<std::unique_ptr<SessionSlot>> m_slots;
    // "chatSessions" row by row, as the last save handed it over; only the rows of changed
    // sessions are replaced at the next save.
    QList<Row> m_rows;
    std::vector<SessionSlot*> m_changedSlots;
    // Row of each session id (the first from the front), rebuilt on the first lookup after
    // the rows moved, so that finding a session does not grow with their number.
    mutable QHash<QUuid, qsizetype> m_rowOfId;
    mutable bool m_rowOfIdStale = true;
    bool m_scanNeeded = true;
    bool m_joinNeeded = true;
    mutable qint64 m_decodeCount = 0;
    mutable std::vector<Undecodable> m_undecodable;
    std::function<void()> m_unreadableFound;
};

// A text at least this long is encoded once and kept encoded while its message holds it: a
// message of megabytes (a tool's arguments or error) is saved many times in one round.
constexpr qsizetype kLongTextChars = kSessionChunkBytes;

// Encodes everything of the slot that is outdated; counts what it encoded.
void refreshSessionSlot(SessionSlot& slot, AppState::SaveStats& stats);

// A stored session decoded whole: its fields and its messages.
Result<ChatSession, QString> decodeStoredSession(const QByteArray& bytes);
// Its fields alone, as the load decodes them (its messages are left empty): an error when the
// load would leave it out.
Result<ChatSession, QString> decodeStoredSessionFields(const QByteArray& bytes);

} // namespace tegu
