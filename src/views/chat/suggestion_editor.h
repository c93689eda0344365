#pragma once
// The rules of every multi-line text field: Return is a command of its own (only Shift-Return
// breaks the line), text an input method is still composing never reaches the bound text,
// caret positions are UTF-16 offsets, and an optional table of trigger strings opens a list
// of suggestions above the caret whose chosen value replaces the trigger.
//
// The QML field reports what the user did (committed text, caret, keys) and asks
// updateFromOwner() how to show a text set from outside; this object holds the rest.

#include <QFont>
#include <QList>
#include <QMap>
#include <QObject>
#include <QRectF>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

struct Suggestion {
    QString title;
    QString value;
    bool operator==(const Suggestion&) const = default;
};
using SuggestionTable = QMap<QString, QList<Suggestion>>;

class SuggestionEditor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool suggestionsShown READ suggestionsShown NOTIFY suggestionsChanged)
    Q_PROPERTY(QVariantList suggestionTitles READ suggestionTitles NOTIFY suggestionsChanged)
    // A signal of its own: the arrows move the highlight without the rows being read again.
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectedIndexChanged)
    Q_PROPERTY(int shownRowCount READ shownRowCount NOTIFY suggestionsChanged)
    Q_PROPERTY(QRectF cursorRect READ cursorRect WRITE setCursorRect NOTIFY cursorRectChanged)
    Q_PROPERTY(int targetCursorPosition READ targetCursorPosition NOTIFY targetCursorPositionChanged)

public:
    explicit SuggestionEditor(QObject* parent = nullptr);

    // The bound text: only committed text, written by the field's edits or by the owner.
    QString text() const { return m_text; }
    void setText(const QString& text);

    // The owner's Return; it does nothing unless given.
    void setOnEnter(std::function<void()> onEnter) { m_onEnter = std::move(onEnter); }
    // The suggestion table, asked afresh at every check; none offers no suggestions.
    void setSuggestionSource(std::function<SuggestionTable()> source) { m_source = std::move(source); }

    // --- what the field reports ---------------------------------------------------------------
    // The field's text changed. While an input method composes nothing is taken.
    Q_INVOKABLE void textEdited(const QString& shownText, int cursorPosition, bool composing);
    // The caret moved (also while composing).
    Q_INVOKABLE void cursorMoved(int cursorPosition);
    // Return: true when it was handled here (no line break); Shift-Return is left to the field.
    Q_INVOKABLE bool returnPressed(bool shift);
    // The arrows: true when they moved the highlight instead of the caret.
    Q_INVOKABLE bool upPressed();
    Q_INVOKABLE bool downPressed();
    Q_INVOKABLE void acceptSuggestion(int row);

    // How the field shows the bound text after the owner changed it: the field keeps its
    // composition and an equal text; otherwise it takes text with the caret at the requested
    // position, else at the text's end when the field was empty (a draft brought back), else at
    // its old place when that still fits, else where the field puts it (-1).
    struct Update {
        bool apply = false;
        QString text;
        int cursorPosition = -1;
    };
    static Update planUpdate(const QString& shownText, bool composing, int shownCursor, const QString& text,
                             std::optional<int> setCursorPosition);
    // The same for the field, with this editor's requested caret: {apply, text, cursorPosition}.
    Q_INVOKABLE QVariantMap updateFromOwner(const QString& shownText, bool composing, int shownCursor) const;

    // --- the suggestion list ------------------------------------------------------------------
    // The rows the list shows at once; more scroll within it, keeping the list above the caret.
    static constexpr int kShownRows = 8;
    // The list is as wide as its widest row, up to this.
    static constexpr int kMaxListWidth = 200;
    // The list's width for rows whose titles are drawn in font, each padded 8 on either side.
    Q_INVOKABLE qreal listWidth(const QFont& font) const;
    bool suggestionsShown() const { return m_show && !m_current.isEmpty(); }
    const QList<Suggestion>& currentSuggestions() const { return m_current; }
    QVariantList suggestionTitles() const;
    int selectedIndex() const { return m_selected; }
    int shownRowCount() const;
    int cursorPosition() const { return m_cursor; }
    std::optional<std::pair<int, int>> prefixRange() const { return m_prefix; }
    QRectF cursorRect() const { return m_cursorRect; }
    void setCursorRect(const QRectF& rect);
    int targetCursorPosition() const { return m_target; }
    // Where the list is drawn, from the field's top-left: at the caret, rising above its line.
    Q_INVOKABLE QPointF listOffset(double padding) const;

signals:
    void textChanged();
    void suggestionsChanged();
    void selectedIndexChanged();
    void cursorRectChanged();
    void targetCursorPositionChanged();
    // Return without Shift while no list shows.
    void entered();

private:
    void updateCursorPosition(int position);
    void checkForSuggestions();
    void hideSuggestions();
    void setTarget(int target);
    void setSelected(int row);

    QString m_text;
    std::function<void()> m_onEnter;
    std::function<SuggestionTable()> m_source;
    bool m_show = false;
    QList<Suggestion> m_current;
    int m_selected = 0;
    std::optional<std::pair<int, int>> m_prefix;
    int m_cursor = 0;
    QRectF m_cursorRect;
    int m_target = 0;
};

} // namespace tegu
