#include "views/chat/message_list_controller.h"

#include "markdown/code_block_model.h"
#include "markdown/table_column_widths.h"
#include "platform/dispatch.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "views/common/message_list_model.h"
#include "views/message/message_formats.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace tegu {

namespace {
QString keyOf(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// The text a message's rows draw, as message_formats::displayText gives it (`streamed`: the
// engine's text of the message streaming; null, none), looked at without a copy.
QStringView shownText(const Message& m, QStringView streamed)
{
    if (m.actions && !m.actions->isEmpty())
        return {};
    qsizetype begin = 0;
    qsizetype end = streamed.size();
    while (begin < end && text::isWhitespaceOrNewline(streamed.at(begin)))
        ++begin;
    while (end > begin && text::isWhitespaceOrNewline(streamed.at(end - 1)))
        --end;
    return begin < end ? streamed.sliced(begin, end - begin) : QStringView(m.content);
}

// The message's part of a row's key: its other pieces' keys go on after a colon.
QStringView messageKeyOf(const QString& key)
{
    const qsizetype colon = key.indexOf(QLatin1Char(':'));
    return colon < 0 ? QStringView(key) : QStringView(key).left(colon);
}
} // namespace

MessageListController::MessageListController(AppState& state, Streaming streaming, QObject* parent)
    : IdListModel(parent), m_state(state), m_streaming(std::move(streaming))
{
    connect(&state, &AppState::isSwitchingSessionChanged, this, &MessageListController::stateChanged);
    connect(&state, &AppState::currentSessionIdChanged, this, &MessageListController::sessionSwitched);
    connect(&state, &AppState::contentRenderModeChanged, this, &MessageListController::resync);
    connect(&state, &AppState::chatSessionsReset, this, &MessageListController::resync);
    connect(&state, &AppState::chatSessionRemoved, this, &MessageListController::resync);
    connect(&state, &AppState::chatSessionInserted, this, &MessageListController::resync);
    connect(&state, &AppState::chatSessionChanged, this, [this](qsizetype row, AppState::SessionChange) {
        const auto current = m_state.currentSessionId();
        if (current && row >= 0 && row < m_state.chatSessionCount() && m_state.chatSessionAt(row).id == *current)
            resync();
    });
    // a streamed chunk: only its own row redraws
    connect(&state, &AppState::messageChanged, this, [this](qsizetype row, qsizetype messageIndex) {
        const auto current = m_state.currentSessionId();
        if (!current || row < 0 || row >= m_state.chatSessionCount() || m_state.chatSessionAt(row).id != *current)
            return;
        const auto& messages = m_state.chatSessionAt(row).messages;
        if (messageIndex >= 0 && messageIndex < messages.size())
            messageTextChanged(messages.at(messageIndex));
    });
    resync();
    const auto* s = m_state.currentSessionId() ? m_state.findSession(*m_state.currentSessionId()) : nullptr;
    m_lastCount = s ? s->messages.size() : -1;
}

QStringList MessageListController::kQuickPrompts()
{
    return {QStringLiteral("找几条今天的科技新闻"), QStringLiteral("讲个笑话"), QStringLiteral("去微博截个图")};
}

bool MessageListController::isMessageVisible(const Message& m, bool debugMode)
{
    if (m.role != Message::MessageRole::tool)
        return true;
    if (m.actions && !m.actions->isEmpty())
        return true;
    return debugMode;
}

void MessageListController::setCurrentMessage(const QString& key)
{
    if (m_currentMessage == key)
        return;
    m_currentMessage = key;
    emit keyboardChanged();
}

void MessageListController::setKeyboardInList(bool in)
{
    if (m_keyboardInList == in)
        return;
    m_keyboardInList = in;
    emit keyboardChanged();
}

void MessageListController::setKeyboardOnList(bool on)
{
    if (m_keyboardOnList == on)
        return;
    m_keyboardOnList = on;
    emit keyboardChanged();
}

bool MessageListController::switching() const { return m_state.isSwitchingSession(); }

bool MessageListController::hasMessages() const
{
    const auto id = m_state.currentSessionId();
    const ChatSession* s = id ? m_state.findSession(*id) : nullptr;
    return s && !s->messages.isEmpty();
}

QString MessageListController::conversationId() const
{
    const auto id = m_state.currentSessionId();
    return id ? keyOf(*id) : QString();
}

void MessageListController::resync()
{
    const auto id = m_state.currentSessionId();
    const ChatSession* s = id ? m_state.findSession(*id) : nullptr;
    if (m_rowsSessionId != (s ? std::optional<QUuid>(s->id) : std::nullopt)) {
        m_pieced.clear();
        m_messageIndex.clear();
    }
    m_rowsSessionId = s ? std::optional<QUuid>(s->id) : std::nullopt;
    QHash<QUuid, qsizetype> shown;
    if (s) {
        const bool debug = m_state.contentRenderMode() == ContentRenderMode::debug;
        for (qsizetype i = 0; i < s->messages.size(); ++i) {
            const Message& m = s->messages.at(i);
            if (isMessageVisible(m, debug) && !shown.contains(m.id)) {
                shown.insert(m.id, i);
                updatePieces(m);
            }
        }
    }
    // the pieces of messages gone are forgotten
    for (auto it = m_pieced.begin(); it != m_pieced.end();)
        it = shown.contains(it.key()) ? std::next(it) : m_pieced.erase(it);
    m_messageIndex = std::move(shown);
    rebuildRows({});
    // rows that stay may have been changed in place (a completed reply, a tool call's state)
    if (rowCount() > 0)
        emit dataChanged(index(0), index(rowCount() - 1));
    emit stateChanged();
    messageCountMaybeChanged();
}

void MessageListController::sessionSwitched()
{
    const auto id = m_state.currentSessionId();
    const ChatSession* s = id ? m_state.findSession(*id) : nullptr;
    // the session shown chosen again (a search hit in it, a click on its own row): its rows,
    // its place in the list and its streamed text stay
    if (s && m_rowsSessionId == s->id)
        return;
    // hand the streaming state to the session now shown
    if (m_streaming.set) {
        if (s && !s->messages.isEmpty() && s->messages.last().isLoading)
            m_streaming.set(s->messages.last().id, QString());
        else
            m_streaming.set(std::nullopt, QString());
    }
    m_sessionSwitched = true;
    resync();
}

void MessageListController::revealMessage(const QUuid& sessionId, const QUuid& messageId)
{
    m_reveal = std::make_pair(sessionId, messageId);
    if (m_state.currentSessionId() == sessionId && !m_state.isSwitchingSession()) {
        const int row = rowOfMessage(messageId);
        m_reveal.reset();
        if (row >= 0)
            emit revealRow(row);
    }
}

void MessageListController::messageCountMaybeChanged()
{
    const auto id = m_state.currentSessionId();
    const ChatSession* s = id ? m_state.findSession(*id) : nullptr;
    const qsizetype count = s ? s->messages.size() : -1;
    const bool switched = std::exchange(m_sessionSwitched, false);
    if (count == m_lastCount && !switched)
        return;
    m_lastCount = count;
    if (!s || s->messages.isEmpty())
        return;
    if (switched) {
        // a search hit's session: its message; any other session opens at its newest rows
        if (m_reveal && m_reveal->first == s->id) {
            const int row = rowOfMessage(m_reveal->second);
            m_reveal.reset();
            if (row >= 0) {
                emit revealRow(row);
                return;
            }
        }
        m_reveal.reset();
        if (rowCount() > 0)
            emit scrollToRow(0);
        return;
    }
    // a hidden last message has no row, and nothing moves
    emit scrollToRow(lastRowOfMessage(s->messages.last().id));
}

void MessageListController::streamingChanged()
{
    const std::optional<QUuid> now = m_streaming.messageId ? m_streaming.messageId() : std::nullopt;
    const std::optional<QUuid> before = std::exchange(m_shownStreamingId, now);
    if (before && before != now)
        refreshMessage(*before);
    if (now)
        refreshMessage(*now);
}

void MessageListController::refreshMessage(const QUuid& id)
{
    const auto at = m_messageIndex.constFind(id);
    if (at == m_messageIndex.cend())
        return;
    if (const Message* m = findMessage(id, *at))
        messageTextChanged(*m);
}

qsizetype MessageListController::updatePieces(const Message& m)
{
    Pieced& p = m_pieced[m.id];
    // a cut under way on a worker looks at the message again when it is done
    if (p.cutting != 0)
        return -1;
    // an answer's text is cut into pieces; every other message is one row, and so is an answer
    // that shows a notice in place of its text
    const bool cut = m.role == Message::MessageRole::assistant && !m.displayMsg;
    // a text still arriving has its last line cut once it is whole
    const bool streamingHere = m_streaming.messageId && m_streaming.messageId() == m.id;
    const auto end = streamingHere || m.isLoading ? markdown_pieces::TextEnd::open : markdown_pieces::TextEnd::reached;
    // the engine's text, looked at, not kept: a text held here too would be copied whole by the
    // next piece appended to it
    const QString streamed = cut && streamingHere && m_streaming.content ? m_streaming.content() : QString();
    const QStringView shown = cut ? shownText(m, streamed) : QStringView();
    // A text still arriving grows at its end: the rows' own text takes what is new, and its
    // pieces but the last stay.
    const bool appends = end == markdown_pieces::TextEnd::open && p.end == end && !p.pieces.isEmpty()
                         && text::goesOnFrom(p.text, shown);
    if (appends && p.text.size() == shown.size())
        return -1;
    QString text;
    if (appends) {
        text = std::exchange(p.text, QString());
        text.append(shown.sliced(text.size()));
    } else if (end == markdown_pieces::TextEnd::reached && shown.data() == m.content.constData() && shown.size() == m.content.size()) {
        text = m.content; // a text that no longer grows is shared
    } else {
        text = shown.toString();
    }
    if (!appends && !p.pieces.isEmpty() && p.end == end && (p.text.isSharedWith(text) || p.text == text))
        return -1;
    // a text that grew at its end: its pieces but the last stay
    const bool grows = appends
                       || (!p.pieces.isEmpty() && text.size() >= p.text.size() && !p.text.isEmpty()
                           && QStringView(text).left(p.pieces.last().from) == QStringView(p.text).left(p.pieces.last().from));
    QList<markdown_pieces::Piece> pieces = grows ? p.pieces : QList<markdown_pieces::Piece>();
    const qsizetype from = grows ? p.pieces.size() - 1 : 0;
    if (text.size() - (grows ? p.pieces.last().from : 0) > kCutHereChars) {
        // more than a moment's work: cut on a worker, the rows drawn meanwhile staying as they
        // are, or those of the text's first part when it has none yet
        if (!p.pieces.isEmpty()) {
            // (the pieces held are those of the text's first part, whatever it grew by)
            if (appends)
                p.text = text;
            cutInBackground(m.id, text, std::move(pieces), end, grows);
            return -1;
        }
        markdown_pieces::grow(QStringView(text).left(kCutHereChars), &pieces, markdown_pieces::TextEnd::open);
        p.tableWidths.clear();
        p.tableScroll.clear();
        p.codeScroll.clear();
        p.pieces = pieces;
        p.text = text;
        p.end = markdown_pieces::TextEnd::open;
        cutInBackground(m.id, text, std::move(pieces), end, true);
        return 0;
    }
    markdown_pieces::grow(text, &pieces, end);
    if (!grows) {
        p.tableWidths.clear();
        p.tableScroll.clear();
        p.codeScroll.clear();
    }
    p.pieces = std::move(pieces);
    p.text = std::move(text);
    p.end = end;
    return from;
}

void MessageListController::cutInBackground(const QUuid& id, const QString& text, QList<markdown_pieces::Piece> pieces,
                                            markdown_pieces::TextEnd end, bool grows)
{
    const quint64 job = ++m_cutJobs;
    m_pieced[id].cutting = job;
    std::weak_ptr<bool> alive = m_alive;
    runInBackground(BackgroundPool::compute, [this, alive, id, job, text, pieces = std::move(pieces), end, grows]() mutable {
        markdown_pieces::grow(text, &pieces, end);
        // the text goes on to the rows alone: a copy left here would make the next piece
        // appended to it copy it whole
        postToMain([this, alive, id, job, text = std::move(text), pieces = std::move(pieces), end, grows]() mutable {
            if (!alive.expired())
                piecesCut(id, job, std::move(text), std::move(pieces), end, grows);
        });
    });
}

void MessageListController::piecesCut(const QUuid& id, quint64 job, QString text,
                                      QList<markdown_pieces::Piece> pieces, markdown_pieces::TextEnd end, bool grows)
{
    const auto it = m_pieced.find(id);
    if (it == m_pieced.end() || it->cutting != job)
        return; // the session's rows were made again since
    // grown: the pieces before the last stay (those of a first part, cut while its text was
    // open, are the whole text's too); a table's first part may have grown
    const qsizetype changedFrom = grows ? it->pieces.size() - 1 : 0;
    it->tableWidths.clear();
    if (!grows) {
        it->tableScroll.clear();
        it->codeScroll.clear();
    }
    it->cutting = 0;
    it->pieces = std::move(pieces);
    it->text = std::move(text);
    it->end = end;
    rebuildRows({});
    for (int k : shownPieces(id))
        if (k == 0 || k >= changedFrom)
            keyChanged(pieceKey(id, k));
    // the message may have changed while it was cut
    refreshMessage(id);
}

qsizetype MessageListController::Pieced::codeBlockStart(qsizetype k) const
{
    const markdown_pieces::Piece& piece = pieces.at(k);
    return piece.continuesCode && piece.codeStart >= 0 && piece.codeStart < pieces.size()
               ? pieces.at(piece.codeStart).from
               : piece.from;
}

bool MessageListController::Pieced::codeExpanded(qsizetype k) const
{
    const markdown_pieces::Piece& piece = pieces.at(k);
    return (piece.continuesCode || piece.codeGoesOn) && expandedCode.contains(codeBlockStart(k));
}

QList<int> MessageListController::shownPieces(const QUuid& id) const
{
    const auto it = m_pieced.constFind(id);
    if (it == m_pieced.cend() || it->pieces.size() <= 1)
        return {0};
    if (it->collapsed)
        return {0};
    QList<int> out;
    for (int i = 0; i < it->pieces.size(); ++i) {
        // the rest of a code block drawn by its first lines has no rows
        if (it->pieces.at(i).continuesCode && !it->codeExpanded(i))
            continue;
        out.append(i);
    }
    return out;
}

QString MessageListController::pieceKey(const QUuid& id, int piece)
{
    return piece == 0 ? keyOf(id) : keyOf(id) + QLatin1Char(':') + QString::number(piece);
}

std::pair<QUuid, int> MessageListController::keyPiece(const QString& key)
{
    const qsizetype colon = key.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {QUuid::fromString(key), 0};
    return {QUuid::fromString(QStringView(key).left(colon)), QStringView(key).sliced(colon + 1).toInt()};
}

std::pair<QUuid, int> MessageListController::rowPiece(int row) const
{
    if (row < 0 || row >= rowCount())
        return {QUuid(), 0};
    return keyPiece(keys().at(row));
}

const MessageListController::Pieced* MessageListController::piecedOf(const QUuid& id, int piece) const
{
    const auto it = m_pieced.constFind(id);
    if (it == m_pieced.cend() || piece < 0 || piece >= it->pieces.size())
        return nullptr;
    return &*it;
}

void MessageListController::rebuildRows(const QSet<QUuid>& changed)
{
    const ChatSession* s = m_rowsSessionId ? m_state.findSession(*m_rowsSessionId) : nullptr;
    QStringList keys;
    if (s) {
        keys.reserve(m_messageIndex.size());
        // newest first: the list is laid out from the bottom, the last piece of a message lowest
        for (qsizetype i = s->messages.size() - 1; i >= 0; --i) {
            const QUuid& id = s->messages.at(i).id;
            const auto at = m_messageIndex.constFind(id);
            if (at == m_messageIndex.cend() || *at != i)
                continue;
            const QList<int> pieces = shownPieces(id);
            for (auto k = pieces.crbegin(); k != pieces.crend(); ++k)
                keys << pieceKey(id, *k);
        }
    }
    syncKeys(keys);
    for (const QUuid& id : changed)
        for (int k : shownPieces(id))
            keyChanged(pieceKey(id, k));
}

void MessageListController::messageTextChanged(const Message& m)
{
    if (!m_messageIndex.contains(m.id))
        return;
    const auto before = m_pieced.constFind(m.id);
    const qsizetype lastBefore = before == m_pieced.cend() ? -1 : before->pieces.size() - 1;
    qsizetype changedFrom = updatePieces(m);
    if (changedFrom >= 0)
        rebuildRows({});
    else
        changedFrom = lastBefore; // the same text: the rest of the message may have changed (a tool call's state)
    // the message's head and foot, the pieces whose text changed (a streamed answer: its last),
    // and the first part of a code block growing there, which counts the block's lines
    const auto pieced = m_pieced.constFind(m.id);
    const qsizetype codeFirst = pieced == m_pieced.cend()
                                    ? -1 : markdown_pieces::codeRun(pieced->pieces, pieced->pieces.size() - 1).first;
    for (int k : shownPieces(m.id))
        if (k == 0 || k >= changedFrom || k == codeFirst)
            keyChanged(pieceKey(m.id, k));
}

int MessageListController::messageEdgeRow(int row, int step) const
{
    if (row < 0 || row >= rowCount())
        return -1;
    // the message's pieces are adjacent, its first piece at the highest row
    const QStringView message = messageKeyOf(keys().at(row));
    int edge = row;
    while (edge + step >= 0 && edge + step < rowCount() && messageKeyOf(keys().at(edge + step)) == message)
        edge += step;
    return edge;
}

int MessageListController::rowOfMessage(const QUuid& id) const { return rowOfKey(keyOf(id)); }

void MessageListController::toggleCodeBlock(int row)
{
    const auto [id, k] = rowPiece(row);
    const Pieced* p = piecedOf(id, k);
    if (!p)
        return;
    const qsizetype start = p->codeBlockStart(k);
    emit keepRow(row);
    Pieced& edit = m_pieced[id];
    if (!edit.expandedCode.remove(start))
        edit.expandedCode.insert(start);
    rebuildRows({id});
}

QString MessageListController::codeBlockKey(int row) const
{
    const auto [id, k] = rowPiece(row);
    const Pieced* p = piecedOf(id, k);
    if (!p)
        return {};
    const qsizetype first = markdown_pieces::codeRun(p->pieces, k).first;
    return first >= 0 ? pieceKey(id, int(first)) : QString();
}

QString MessageListController::codeBlockFoldKey(const QString& blockKey) const
{
    const auto [id, k] = keyPiece(blockKey);
    const Pieced* p = piecedOf(id, k);
    if (!p)
        return {};
    const auto [first, last] = markdown_pieces::codeRun(p->pieces, k);
    if (first < 0)
        return {};
    return pieceKey(id, int(p->codeExpanded(first) ? last : first));
}

void MessageListController::useCodeBlock(int row, QObject* codeModel, int use) const
{
    const auto [id, k] = rowPiece(row);
    const Pieced* p = piecedOf(id, k);
    auto* model = qobject_cast<CodeBlockModel*>(codeModel);
    if (!p || !model)
        return;
    const QString code = markdown_pieces::codeRunCode(p->text, p->pieces, k);
    if (!code.isNull())
        model->useWholeCode(code, use);
}

QVariantList MessageListController::tableWidths(const Pieced& p, qsizetype piece, bool goesOn) const
{
    const markdown_pieces::TablePart part = markdown_pieces::tableFirstPart(p.pieces, piece, goesOn);
    if (part.from < 0)
        return {};
    const auto cached = p.tableWidths.constFind(part.from);
    if (cached != p.tableWidths.cend())
        return *cached;
    // the first part alone: a few thousand characters, whatever the table's length
    QVariantList widths;
    for (const qreal w : markdown_tables::columnWidths(QStringView(p.text).sliced(part.from, part.to - part.from)))
        widths.append(w);
    p.tableWidths.insert(part.from, widths);
    return widths;
}

bool MessageListController::pieceMayHoldControls(int row) const
{
    const auto [id, k] = rowPiece(row);
    const Pieced* p = piecedOf(id, k);
    if (!p || p->pieces.size() <= 1)
        return true;
    const markdown_pieces::Piece& piece = p->pieces.at(k);
    const QStringView own = QStringView(p->text).sliced(piece.from, piece.to - piece.from);
    return own.contains(u"```") || own.contains(u"](");
}

qreal MessageListController::tableScroll(const Pieced& p, qsizetype piece, bool goesOn)
{
    return p.tableScroll.isEmpty() ? 0 : p.tableScroll.value(markdown_pieces::tableFirstPart(p.pieces, piece, goesOn).from, 0);
}

void MessageListController::scrollTable(int row, bool goesOn, qreal x)
{
    const auto [id, k] = rowPiece(row);
    const Pieced* p = piecedOf(id, k);
    if (!p)
        return;
    const qsizetype start = markdown_pieces::tableFirstPart(p->pieces, k, goesOn).from;
    if (start < 0 || qAbs(tableScroll(*p, k, goesOn) - x) < 0.5)
        return;
    Pieced& edit = m_pieced[id];
    edit.tableScroll.insert(start, x);
    // the rows of the table's parts (each part is opened again with the table's header, where
    // the table begins), told of this role alone
    const QList<markdown_pieces::Piece>& pieces = edit.pieces;
    for (int piece : shownPieces(id)) {
        const bool above = pieces.at(piece).continuesTable && pieces.at(piece).openFrom == start;
        const bool below = pieces.at(piece).tableGoesOn && piece + 1 < pieces.size() && pieces.at(piece + 1).openFrom == start;
        const int r = above || below ? rowOfKey(pieceKey(id, piece)) : -1;
        if (r >= 0)
            emit dataChanged(index(r), index(r), {TableScrollAboveRole, TableScrollBelowRole});
    }
}

qsizetype MessageListController::codeScrollKey(const Pieced& p, qsizetype piece, bool goesOn)
{
    // the block goes on in the next piece, which continues it
    const qsizetype k = goesOn ? piece + 1 : piece;
    if (k < 0 || k >= p.pieces.size() || !p.pieces.at(k).continuesCode)
        return -1;
    return p.codeBlockStart(k);
}

qreal MessageListController::codeScroll(const Pieced& p, qsizetype piece, bool goesOn)
{
    return p.codeScroll.isEmpty() ? 0 : p.codeScroll.value(codeScrollKey(p, piece, goesOn), 0);
}

void MessageListController::scrollCode(int row, bool goesOn, qreal x)
{
    const auto [id, k] = rowPiece(row);
    const Pieced* p = piecedOf(id, k);
    if (!p)
        return;
    const qsizetype start = codeScrollKey(*p, k, goesOn);
    if (start < 0 || qAbs(codeScroll(*p, k, goesOn) - x) < 0.5)
        return;
    Pieced& edit = m_pieced[id];
    edit.codeScroll.insert(start, x);
    // the rows of the block's parts, told of this role alone
    for (int piece : shownPieces(id)) {
        const bool above = edit.pieces.at(piece).continuesCode && codeScrollKey(edit, piece, false) == start;
        const bool below = edit.pieces.at(piece).codeGoesOn && codeScrollKey(edit, piece, true) == start;
        const int r = above || below ? rowOfKey(pieceKey(id, piece)) : -1;
        if (r >= 0)
            emit dataChanged(index(r), index(r), {CodeScrollAboveRole, CodeScrollBelowRole});
    }
}

void MessageListController::toggleCollapsed(int row)
{
    const auto [id, k] = rowPiece(row);
    if (!piecedOf(id, k))
        return;
    Pieced& edit = m_pieced[id];
    edit.collapsed = !edit.collapsed;
    rebuildRows({id});
}

const Message* MessageListController::messageForKey(const QString& key, qsizetype hint) const
{
    return findMessage(QUuid::fromString(key), hint);
}

// A row asked for between a switch and the resync that follows it is one of the session left:
// its message is looked for there, not in the session now current.
const Message* MessageListController::findMessage(const QUuid& messageId, qsizetype hint) const
{
    const ChatSession* s = m_rowsSessionId ? m_state.findSession(*m_rowsSessionId) : nullptr;
    if (!s)
        return nullptr;
    const qsizetype count = s->messages.size();
    // looked for from the row it had, which rows added above have only moved down
    const qsizetype from = std::clamp<qsizetype>(hint, 0, count);
    for (qsizetype i = from; i < count; ++i)
        if (s->messages.at(i).id == messageId)
            return &s->messages.at(i);
    for (qsizetype i = 0; i < from; ++i)
        if (s->messages.at(i).id == messageId)
            return &s->messages.at(i);
    return nullptr;
}

QVariant MessageListController::data(const QModelIndex& index, int role) const
{
    // the row's message and piece, from one reading of its key
    const auto [id, k] = index.isValid() ? rowPiece(index.row()) : std::pair<QUuid, int>();
    const Message* m = id.isNull() ? nullptr : findMessage(id, m_messageIndex.value(id, 0));
    if (!m)
        return {};
    const Pieced* pieced = piecedOf(id, k);
    const markdown_pieces::Piece* piece = pieced ? &pieced->pieces.at(k) : nullptr;
    const bool streamingHere = m_streaming.messageId && m_streaming.messageId() == m->id;
    switch (role) {
    case MessageIdRole:
        return keyOf(m->id);
    case RoleRole:
        return Message::rawValue(m->role);
    case IsStreamingRole:
        return streamingHere;
    case StreamingContentRole:
        if (!streamingHere || !m_streaming.content)
            return {};
        // a message drawn in pieces: each row is handed its own piece. The views keep what they
        // are handed, and the whole text kept by them would be copied at every piece it grows by.
        if (piece && pieced->pieces.size() > 1)
            return markdown_pieces::pieceText(pieced->text, *piece);
        return m_streaming.content();
    case CanRegenerateRole:
        return m->role == Message::MessageRole::user || m->role == Message::MessageRole::assistant;
    case CanEditRole:
        return m->role == Message::MessageRole::user;
    case TextRole:
        if (streamingHere && m_streaming.content)
            return m_streaming.content();
        return m->displayMsg.value_or(m->content);
    case MessageRole:
        return QVariant::fromValue(*m);
    case MessageHandleRole:
        return QVariant::fromValue(MessageHandle{const_cast<MessageListController*>(this), this, keyOf(m->id),
                                                 m_messageIndex.value(m->id, 0), ++m_handles});
    case PieceTextRole:
        if (!piece || pieced->pieces.size() <= 1)
            return {};
        return markdown_pieces::pieceText(pieced->text, *piece);
    case FirstPieceRole:
        return k == 0;
    case LastPieceRole:
        return !pieced || k == pieced->pieces.size() - 1 || pieced->collapsed;
    case ContinuesCodeRole:
        return piece && piece->continuesCode;
    case CodeGoesOnRole:
        return piece && piece->codeGoesOn;
    case CodeExpandedRole:
        return piece && pieced->codeExpanded(k);
    case CollapsedRole:
        return pieced && pieced->collapsed;
    case CodeLinesRole:
        return pieced ? int(qMin<qsizetype>(markdown_pieces::codeRunLines(pieced->pieces, k), INT_MAX)) : 0;
    case TableWidthsAboveRole:
        return piece && piece->continuesTable ? tableWidths(*pieced, k, false) : QVariantList();
    case TableWidthsBelowRole:
        return piece && piece->tableGoesOn ? tableWidths(*pieced, k, true) : QVariantList();
    case TableScrollAboveRole:
        return piece && piece->continuesTable ? tableScroll(*pieced, k, false) : 0.0;
    case TableScrollBelowRole:
        return piece && piece->tableGoesOn ? tableScroll(*pieced, k, true) : 0.0;
    case CodeScrollAboveRole:
        return piece && piece->continuesCode ? codeScroll(*pieced, k, false) : 0.0;
    case CodeScrollBelowRole:
        return piece && piece->codeGoesOn ? codeScroll(*pieced, k, true) : 0.0;
    }
    return {};
}

QHash<int, QByteArray> MessageListController::roleNames() const
{
    return {{MessageIdRole, "messageId"},         {RoleRole, "role"},
            {IsStreamingRole, "isStreaming"},     {StreamingContentRole, "streamingContent"},
            {CanRegenerateRole, "canRegenerate"}, {CanEditRole, "canEdit"},
            {TextRole, "text"},                   {MessageRole, "message"},
            {MessageHandleRole, "messageHandle"}, {PieceTextRole, "pieceText"},
            {FirstPieceRole, "firstPiece"},       {LastPieceRole, "lastPiece"},
            {ContinuesCodeRole, "continuesCode"}, {CodeGoesOnRole, "codeGoesOn"},
            {CodeExpandedRole, "codeExpanded"},   {CollapsedRole, "collapsed"},
            {CodeLinesRole, "codeLines"},         {TableWidthsAboveRole, "tableWidthsAbove"},
            {TableWidthsBelowRole, "tableWidthsBelow"}, {TableScrollAboveRole, "tableScrollAbove"},
            {TableScrollBelowRole, "tableScrollBelow"}, {CodeScrollAboveRole, "codeScrollAbove"},
            {CodeScrollBelowRole, "codeScrollBelow"}};
}

void MessageListController::sendQuickPrompt(const QString& text)
{
    if (m_streaming.sendText)
        m_streaming.sendText(text);
}

} // namespace tegu
