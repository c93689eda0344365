/*
 * Scans the sessions for a text on a worker and publishes the hits on the thread of this object.
 * setSearchText takes a snapshot and starts the scan, which tries the title and the stored JSON of
 * each session before it pays for decoding and matching the messages. Two guards keep an outdated
 * scan out: the shared stop flag ends its loop early, and the generation number turns away an
 * answer that is already queued. Code that replaces or drops the text has to renew both.
 */
#include "views/chat/session_search.h"

#include "platform/dispatch.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "state/session_manager.h"

#include <QPointer>
#include <QMetaObject>
#include <algorithm>

namespace tegu {

namespace {
constexpr qsizetype kSnippetLength = 100;

bool holds(const QString& content, const QString& query) { return content.contains(query, Qt::CaseInsensitive); }

// Whether a query appears as itself in a stored session's JSON text: none of its characters
// is one the JSON writer escapes.
bool writtenAsIs(const QString& query)
{
    // A quote, for example, is stored with a backslash before it, so a query that contains one
    // could be absent from the raw text although a message holds it. Surrogates, the halves of
    // characters above U+FFFF such as most emoji, rule the raw search out too.
    return std::none_of(query.cbegin(), query.cend(), [](QChar c) {
        return c.unicode() < 0x20 || c == u'"' || c == u'\\' || c.unicode() == 0x7f || c.isSurrogate();
    });
}

// Whether a session's messages may hold the query, read from their stored text without
// decoding them: every message text is in it as written, so a message that holds the query
// (case ignored) makes the stored text hold it too. True when the messages are decoded already
// or the query cannot be looked for this way.
bool storedTextMayHold(const AppState::SessionSnapshot& snapshot, const QString& query, bool queryAsIs)
{
    // True is the careful answer: it costs one decode, while a wrong false would drop a matching
    // session from the results.
    if (snapshot.storedJSON.isEmpty() || !queryAsIs)
        return true;
    // The raw text also holds the JSON's keys and other fields, so a hit here proves nothing yet;
    // sessionMatches decides on the decoded session.
    return QString::fromUtf8(snapshot.storedJSON).contains(query, Qt::CaseInsensitive);
}
} // namespace

SessionSearch::SessionSearch(AppState& state, QObject* parent) : QObject(parent), m_state(state) {}

// Asks the scan to end but does not wait for it. The worker owns a share of the flag and of the
// counter, so both outlive this object.
SessionSearch::~SessionSearch() { stopScan(); }

bool SessionSearch::sessionMatches(const ChatSession& session, const QString& query)
{
    if (holds(session.title, query))
        return true;
    // Text found only in a message of another role does not list the session.
    for (const Message& m : session.messages) {
        if ((m.role == Message::MessageRole::user || m.role == Message::MessageRole::assistant) && holds(m.content, query))
            return true;
    }
    return false;
}

std::optional<QString> SessionSearch::snippet(const ChatSession& session, const QString& query)
{
    if (query.isEmpty())
        return std::nullopt;
    for (const Message& m : session.messages) {
        if (!holds(m.content, query))
            continue;
        const QString trimmed = text::trimWhitespaceAndNewlines(m.content);
        // Counting graphemes keeps the cut from splitting a character built of several code units.
        // A text of exactly 100 stays whole; one of 101 becomes its first 100 and "...".
        if (text::graphemeCount(trimmed) <= kSnippetLength)
            return trimmed;
        return text::graphemePrefix(trimmed, kSnippetLength) + QStringLiteral("...");
    }
    // No message holds the query, so the session was listed for its title and its first message
    // serves as the snippet. A session without messages has none.
    if (session.messages.isEmpty())
        return std::nullopt;
    return text::trimWhitespaceAndNewlines(session.messages.first().content);
}

// Applies the same role test as sessionMatches, so for a listed session it comes back empty only
// when the title alone matched.
std::optional<QUuid> SessionSearch::firstMatchingMessage(const ChatSession& session, const QString& query)
{
    if (query.isEmpty())
        return std::nullopt;
    for (const Message& m : session.messages)
        if ((m.role == Message::MessageRole::user || m.role == Message::MessageRole::assistant) && holds(m.content, query))
            return m.id;
    return std::nullopt;
}

QList<SessionSearch::Result> SessionSearch::search(const QList<ChatSession>& sessions, const QString& searchText)
{
    QList<AppState::SessionSnapshot> snapshots;
    snapshots.reserve(sessions.size());
    // An empty stored text marks a session as decoded already, which makes storedTextMayHold let
    // it through to the real match.
    for (const ChatSession& s : sessions)
        snapshots.append({s, QByteArray()});
    return search(snapshots, searchText);
}

QList<SessionSearch::Result> SessionSearch::search(const QList<AppState::SessionSnapshot>& sessions,
                                                   const QString& searchText, const std::atomic<bool>* stop,
                                                   std::atomic<qint64>* scanned)
{
    QList<Result> results;
    if (searchText.isEmpty())
        return results;
    const QString query = searchText.toLower();
    const bool queryAsIs = writtenAsIs(query);
    for (const AppState::SessionSnapshot& snapshot : sessions) {
        // Tested once per session, so a session already being decoded is finished first. Relaxed
        // order is enough because the flag guards no other data.
        if (stop && stop->load(std::memory_order_relaxed))
            break;
        if (scanned)
            scanned->fetch_add(1, std::memory_order_relaxed);
        // a session whose title and stored text lack the query is not decoded
        if (!holds(snapshot.session.title, query) && !storedTextMayHold(snapshot, query, queryAsIs))
            continue;
        // one session decoded at a time, here on the worker
        const ChatSession s = snapshot.decode();
        if (sessionMatches(s, query))
            results << Result{s.id, s.title, s.createdAt, snippet(s, query), firstMatchingMessage(s, query)};
    }
    return results;
}

void SessionSearch::setSearchText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    emit searchTextChanged();
    // Raised before the new scan starts, so that an older answer waiting in the event queue no
    // longer carries the current number.
    const quint64 generation = ++m_generation;
    stopScan();
    // The rows of the text before are not this text's answer.
    m_results.clear();
    if (text.isEmpty()) {
        m_pending = false;
        emit resultsChanged();
        return;
    }
    // Must be set before the signal: results, emptyText and searching are all read again on
    // resultsChanged, and with the old value the sheet would briefly say that nothing matched.
    m_pending = true;
    emit resultsChanged();
    // a snapshot: the records and stored texts are shared, so this copies no message
    QList<AppState::SessionSnapshot> sessions = m_state.chatSessionSnapshots();
    QPointer<SessionSearch> self(this);
    // Each scan gets a flag of its own; setting a common one back to false would let the older
    // scan run on.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    m_stopScan = stop;
    runInBackground([self, sessions = std::move(sessions), text, generation, stop, scanned = m_scanned] {
        QList<Result> found = search(sessions, text, stop.get(), scanned.get());
        // A stopped scan may have covered only part of the sessions, so what it found is thrown
        // away.
        if (!self || stop->load())
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, found = std::move(found), generation] {
                // The worker's check of the flag does not cover this: the text can change after
                // that check and before this queued call runs.
                if (!self || generation != self->m_generation)
                    return; // the text changed meanwhile
                self->m_results = found;
                self->m_pending = false;
                emit self->resultsChanged();
            },
            Qt::QueuedConnection);
    });
}

// Takes the largest unit that fits at least once and drops the remainder: 200 seconds give 3
// minutes, 45 days give 1 month, and a date 90 minutes ahead gives 1 hour with the suffix for the
// future.
QString SessionSearch::relativeTime(const QDateTime& date, const QDateTime& now)
{
    qint64 seconds = date.secsTo(now);
    const bool future = seconds < 0;
    seconds = qAbs(seconds);
    struct Unit {
        qint64 seconds;
        const char* name;
    };
    static const Unit units[] = {{365LL * 86400, "年"}, {30LL * 86400, "个月"}, {7LL * 86400, "周"},
                                 {86400, "天"},         {3600, "小时"},         {60, "分钟"}};
    // The first unit that fits wins, so the table has to stay ordered from large to small. Less
    // than 60 seconds falls through to the line after the loop.
    for (const Unit& u : units) {
        if (seconds >= u.seconds)
            return QStringLiteral("%1%2%3").arg(seconds / u.seconds).arg(QString::fromUtf8(u.name),
                                                                          future ? QStringLiteral("后") : QStringLiteral("前"));
    }
    return QStringLiteral("%1秒%2").arg(seconds).arg(future ? QStringLiteral("后") : QStringLiteral("前"));
}

QVariantList SessionSearch::results() const
{
    QVariantList rows;
    // Taken once, so that all rows are measured against the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const Result& r : m_results) {
        // choose parses this text back into an id, which works without braces and in either case.
        QVariantMap row{{QStringLiteral("sessionId"), r.sessionId.toString(QUuid::WithoutBraces).toUpper()},
                        {QStringLiteral("title"), r.title},
                        {QStringLiteral("timeText"), relativeTime(r.createdAt, now)}};
        if (r.snippet)
            row.insert(QStringLiteral("snippet"), *r.snippet);
        rows << row;
    }
    return rows;
}

QString SessionSearch::emptyText() const
{
    if (m_text.isEmpty())
        return QStringLiteral("输入关键词搜索聊天");
    return m_pending ? kSearchingText : QStringLiteral("未找到匹配的聊天");
}

void SessionSearch::stopScan()
{
    // The worker keeps its own share of the flag and still sees the value after the reset below.
    if (m_stopScan)
        m_stopScan->store(true);
    m_stopScan.reset();
}

void SessionSearch::choose(const QString& sessionId)
{
    const QUuid id = QUuid::fromString(sessionId);
    // The rows are read before closeRequested goes out, because reset empties them. A session
    // listed for its title alone has no message id and is opened without messageChosen.
    for (const Result& r : m_results)
        if (r.sessionId == id && r.messageId)
            emit messageChosen(id, *r.messageId);
    SessionManager::openSession(m_state, id);
    emit closeRequested();
}

void SessionSearch::reset()
{
    // Without the new number, an answer already queued would fill the sheet again after it was
    // emptied.
    ++m_generation;
    stopScan();
    m_pending = false;
    m_results.clear();
    emit resultsChanged();
    m_text.clear();
    emit searchTextChanged();
}

} // namespace tegu
