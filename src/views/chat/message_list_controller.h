#pragma once
// The chat's message list: the current session's messages that are shown (a tool message
// only with sub-agent runs or in the debug mode), as rows, the newest first (the list is laid
// out from the bottom). An answer is one row per piece of its text (a few thousand characters
// each), so that the list makes only the rows in view whatever the answer's length; the
// message's first piece is keyed by its id, the others by its id and their number. Appending a
// message inserts its rows; a streamed chunk changes only the last piece of the message it
// goes to, or adds one. A change of the message count scrolls to the
// last message; a change of session hands the streaming state to the new session and shows
// its newest messages, or the message a search hit named.

#include "markdown/markdown_pieces.h"
#include "views/common/id_list_model.h"
#include "views/common/message_handle.h"

#include <QHash>
#include <QSet>

#include <QObject>
#include <QStringList>
#include <QUuid>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>

namespace tegu {

class AppState;
struct Message;

class MessageListController : public IdListModel, public MessageSource {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the chat screen")
    Q_PROPERTY(bool switching READ switching NOTIFY stateChanged)
    Q_PROPERTY(bool hasMessages READ hasMessages NOTIFY stateChanged)
    Q_PROPERTY(QStringList quickPrompts READ quickPrompts CONSTANT)
    Q_PROPERTY(QObject* rows READ rows CONSTANT)
    Q_PROPERTY(QString conversationId READ conversationId NOTIFY stateChanged)
    // The message the list's keyboard is on (its first piece's key; empty: none yet), and where
    // the keyboard is: in the list (the list or a control of a row), on the list itself.
    Q_PROPERTY(QString currentMessage READ currentMessage WRITE setCurrentMessage NOTIFY keyboardChanged)
    Q_PROPERTY(bool keyboardInList READ keyboardInList WRITE setKeyboardInList NOTIFY keyboardChanged)
    Q_PROPERTY(bool keyboardOnList READ keyboardOnList WRITE setKeyboardOnList NOTIFY keyboardChanged)

public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1,
        RoleRole,
        IsStreamingRole,
        StreamingContentRole,
        CanRegenerateRole,
        CanEditRole,
        TextRole,
        MessageRole,       // the Message itself
        MessageHandleRole, // the message by reference, for the row's view model (a MessageHandle)
        PieceTextRole,     // the Markdown of the row's piece (null: the row is the whole message)
        FirstPieceRole,    // the row has the message's head
        LastPieceRole,     // the row has the message's foot
        ContinuesCodeRole, // the piece's first block goes on with a code block of the piece above
        CodeGoesOnRole,    // the piece's last block is a code block that goes on below
        CodeExpandedRole,  // that code block is drawn in full (else its first lines only)
        CollapsedRole,     // the message is folded to its first lines
        CodeLinesRole,     // the lines of the code block going on across pieces, all parts together
        // the column widths of a table over several pieces, those of its first part: of the table
        // the piece's first block continues, of the one its last block goes on with (empty: none)
        TableWidthsAboveRole,
        TableWidthsBelowRole,
        // how far those tables are scrolled sideways: every part of one table as far as the others
        TableScrollAboveRole,
        TableScrollBelowRole,
        // how far the code block the piece's first block continues, and the one its last block
        // goes on with, are scrolled sideways: every part of one block as far as the others
        CodeScrollAboveRole,
        CodeScrollBelowRole,
    };

    // The engine's streaming state: which message streams and its text so far.
    struct Streaming {
        std::function<std::optional<QUuid>()> messageId;
        std::function<QString()> content;
        std::function<void(std::optional<QUuid>, const QString&)> set;
        std::function<void(const QString&)> sendText; // the quick prompts: the input's text, then send
    };

    MessageListController(AppState& state, Streaming streaming, QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const Message* messageForKey(const QString& key, qsizetype hint) const override;

    static bool isMessageVisible(const Message& message, bool debugMode);
    static QStringList kQuickPrompts();

    bool switching() const;
    bool hasMessages() const;
    QStringList quickPrompts() const { return kQuickPrompts(); }
    QObject* rows() { return this; }
    QString conversationId() const;
    QString currentMessage() const { return m_currentMessage; }
    void setCurrentMessage(const QString& key);
    bool keyboardInList() const { return m_keyboardInList; }
    void setKeyboardInList(bool in);
    bool keyboardOnList() const { return m_keyboardOnList; }
    void setKeyboardOnList(bool on);

    Q_INVOKABLE void sendQuickPrompt(const QString& text);
    // A code block drawn over several pieces, in the row `row`: drawn in full, or its first lines.
    Q_INVOKABLE void toggleCodeBlock(int row);
    // The key of the row where that block begins, which stays while the block opens or closes.
    Q_INVOKABLE QString codeBlockKey(int row) const;
    // The key of the row that holds the fold control of the block that begins at the row keyed
    // `blockKey`: its first part while folded, its last while open (empty: no such block).
    Q_INVOKABLE QString codeBlockFoldKey(const QString& blockKey) const;
    // That block's whole code, from the message's text, to the block view's model (a
    // CodeBlockModel) that copies or previews it (`use`, a CodeBlockModel::WholeCodeUse).
    Q_INVOKABLE void useCodeBlock(int row, QObject* codeModel, int use) const;
    // The table over several pieces in the row `row` (the one its last block goes on with, else
    // the one its first block continues) scrolled sideways to `x`: all its parts with it.
    Q_INVOKABLE void scrollTable(int row, bool goesOn, qreal x);
    // The same for a code block over several pieces: all its parts scrolled sideways to `x`.
    Q_INVOKABLE void scrollCode(int row, bool goesOn, qreal x);
    // Whether the row's piece may hold controls of its own text, a code block's buttons or a
    // link (a message in one row always may): a piece whose own part has neither a fence nor a
    // link's "](" holds none, and the keyboard passes it over without making its row.
    Q_INVOKABLE bool pieceMayHoldControls(int row) const;
    // The message of row `row` folded to its first lines, or drawn whole.
    Q_INVOKABLE void toggleCollapsed(int row);
    // The row of the first or last piece of the message of row `row` (-1: none).
    Q_INVOKABLE int firstRowOf(int row) const { return messageEdgeRow(row, 1); }
    Q_INVOKABLE int lastRowOf(int row) const { return messageEdgeRow(row, -1); }
    // A row's key, and the row that has a key now (-1: none): a row held by the list is known
    // by its key, as rows added or removed around it renumber it.
    Q_INVOKABLE QString keyOfRow(int row) const { return row >= 0 && row < rowCount() ? keys().at(row) : QString(); }
    Q_INVOKABLE int rowOfKeyText(const QString& key) const { return rowOfKey(key); }
    // The engine's streamed text grew or its streaming message changed.
    void streamingChanged();
    // A search hit: its message is brought into view once its session is current.
    void revealMessage(const QUuid& sessionId, const QUuid& messageId);
    // Current-session row of the message with this id, or -1.
    int rowOfMessage(const QUuid& id) const;
    // The row of the message's last piece, which the list's end reaches first (-1: none).
    int lastRowOfMessage(const QUuid& id) const { return lastRowOf(rowOfMessage(id)); }

signals:
    void stateChanged();
    void keyboardChanged();
    void scrollToRow(int row);   // the row to the bottom edge, 0 the newest (-1: nothing moves)
    void revealRow(int row);     // the row into view, from its top
    // the row whose code block is opened or closed by a click in it: kept where it is in the
    // view while the block's parts come or go below it
    void keepRow(int row);

private:
    // A message's text cut into pieces, and what of it is folded.
    struct Pieced {
        QString text;
        QList<markdown_pieces::Piece> pieces;
        markdown_pieces::TextEnd end = markdown_pieces::TextEnd::reached; // what the pieces were cut as
        quint64 cutting = 0; // the cut under way on a worker (0: none)
        QSet<qsizetype> expandedCode; // code blocks over several pieces drawn in full, by their start
        bool collapsed = false;
        // the column widths of tables over several pieces, by where each begins; measured once
        mutable QHash<qsizetype, QVariantList> tableWidths;
        // how far they are scrolled sideways, by where each begins (none: not scrolled)
        QHash<qsizetype, qreal> tableScroll;
        // and the code blocks over several pieces, by where each begins (as expandedCode)
        QHash<qsizetype, qreal> codeScroll;
        // Where the code block piece `k` draws a part of begins (the start of the piece it began
        // in), which names the block in expandedCode; and whether that block is drawn in full.
        qsizetype codeBlockStart(qsizetype k) const;
        bool codeExpanded(qsizetype k) const;
    };
    QVariantList tableWidths(const Pieced& p, qsizetype piece, bool goesOn) const;
    static qreal tableScroll(const Pieced& p, qsizetype piece, bool goesOn);
    // where the code block piece `piece` continues (or goes on with) begins; -1 none
    static qsizetype codeScrollKey(const Pieced& p, qsizetype piece, bool goesOn);
    static qreal codeScroll(const Pieced& p, qsizetype piece, bool goesOn);
    // Brings the message's pieces to its text: the first piece that may have changed, -1 none.
    qsizetype updatePieces(const Message& m);
    // A text whose cut would hold the window for more than a moment (about a millisecond) is cut
    // on a worker, from `pieces` on (grown from them, or all of it).
    static constexpr qsizetype kCutHereChars = 256 * 1024;
    void cutInBackground(const QUuid& id, const QString& text, QList<markdown_pieces::Piece> pieces,
                         markdown_pieces::TextEnd end, bool grows);
    void piecesCut(const QUuid& id, quint64 job, QString text, QList<markdown_pieces::Piece> pieces,
                   markdown_pieces::TextEnd end, bool grows);
    // The pieces of the message that have rows, in order.
    QList<int> shownPieces(const QUuid& id) const;
    static QString pieceKey(const QUuid& id, int piece);
    // The message and piece of a row's key.
    static std::pair<QUuid, int> keyPiece(const QString& key);
    // The message and piece a row draws ({null, 0}: no such row).
    std::pair<QUuid, int> rowPiece(int row) const;
    // The message's pieces when it has that piece, else null.
    const Pieced* piecedOf(const QUuid& id, int piece) const;
    // The message with this id in the session the rows were made from, looked for from `hint`.
    const Message* findMessage(const QUuid& id, qsizetype hint) const;
    // The row farthest from `row` by `step` (1 up, -1 down) that still draws the same message.
    int messageEdgeRow(int row, int step) const;
    // The rows again from the pieces: rows whose piece changed are told so.
    void rebuildRows(const QSet<QUuid>& changed);
    void messageTextChanged(const Message& m);
    void refreshMessage(const QUuid& id);
    void resync();
    void sessionSwitched();
    void messageCountMaybeChanged();

    AppState& m_state;
    Streaming m_streaming;
    std::optional<QUuid> m_shownStreamingId;
    // The session the rows were made from; it stays the current one's only after resync()
    std::optional<QUuid> m_rowsSessionId;
    qsizetype m_lastCount = -1; // -1: no current session
    bool m_sessionSwitched = false;
    std::optional<std::pair<QUuid, QUuid>> m_reveal; // session, message
    mutable quint64 m_handles = 0;
    quint64 m_cutJobs = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true); // for the workers' results
    QHash<QUuid, Pieced> m_pieced;
    QHash<QUuid, qsizetype> m_messageIndex; // where each shown message was when the rows were made
    QString m_currentMessage;
    bool m_keyboardInList = false;
    bool m_keyboardOnList = false;
};

} // namespace tegu
