/*
 * Holds the state behind a multi-line text field: the committed text, the caret, and a list of
 * suggestions offered while the text just before the caret equals a trigger. Edits and caret
 * reports both end in checkForSuggestions(), which picks the rows and records the trigger's range.
 * The key handlers then move the highlight or let acceptSuggestion() write the chosen value over
 * that range. In the other direction, updateFromOwner() tells the field what to show and where its
 * caret belongs.
 */
#include "views/chat/suggestion_editor.h"

#include "platform/dispatch.h"

#include <QFontMetricsF>
#include <QHash>
#include <QVariantMap>
#include <algorithm>
#include <cmath>

namespace tegu {

SuggestionEditor::SuggestionEditor(QObject* parent) : QObject(parent) {}

void SuggestionEditor::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    emit textChanged();
}

void SuggestionEditor::textEdited(const QString& shownText, int cursorPosition, bool composing)
{
    // a composition is the input method's until it is committed
    if (composing)
        return;
    // The text goes first because the check behind updateCursorPosition() reads m_text: with "a"
    // stored and "a/" reported at caret 2, the old text would be too short and no trigger would be
    // found.
    setText(shownText);
    updateCursorPosition(cursorPosition);
}

void SuggestionEditor::cursorMoved(int cursorPosition) { updateCursorPosition(cursorPosition); }

void SuggestionEditor::updateCursorPosition(int position)
{
    m_cursor = position;
    checkForSuggestions();
}

void SuggestionEditor::checkForSuggestions()
{
    const bool wasShown = suggestionsShown();
    // Both early exits clear m_show first, so this signals only when a list was open before the
    // check; plain typing stays silent.
    const auto finish = [&] {
        if (wasShown || suggestionsShown())
            emit suggestionsChanged();
    };
    const SuggestionTable table = m_source ? m_source() : SuggestionTable();
    // setText() leaves m_cursor alone, so after the owner shortens the text the caret can lie past
    // its end until the field reports again.
    if (table.isEmpty() || m_cursor > m_text.size() || m_cursor < 0) {
        m_show = false;
        return finish();
    }
    // QMap runs in key order and the first match wins: with triggers "#" and "/#" and the caret
    // after "/#", the rows of "#" are shown. An empty trigger is skipped, since it would match at
    // every caret.
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const int length = int(it.key().size());
        if (length == 0 || m_cursor < length)
            continue;
        if (QStringView(m_text).mid(m_cursor - length, length) != it.key())
            continue;
        // Start included, end excluded: "hi /" with the caret at 4 and the trigger "/" gives (3,
        // 4).
        m_prefix = std::make_pair(m_cursor - length, m_cursor);
        // the same rows found again (the caret's report after the text's) are no new list:
        // setting thousands of rows again is what the view would pay for it
        const bool sameRows = wasShown && m_current == it.value();
        if (!sameRows)
            m_current = it.value();
        m_show = true;
        setSelected(0);
        if (!sameRows)
            emit suggestionsChanged();
        return;
    }
    m_show = false;
    finish();
}

bool SuggestionEditor::returnPressed(bool shift)
{
    if (shift)
        return false;
    if (suggestionsShown())
        acceptSuggestion(m_selected);
    else {
        // Handled even when no callback is set, so a plain Return never breaks the line.
        if (m_onEnter)
            m_onEnter();
        emit entered();
    }
    return true;
}

bool SuggestionEditor::upPressed()
{
    if (!suggestionsShown())
        return false;
    const int n = int(m_current.size());
    // Adding n keeps the left side of % from going negative: from row 0 of 3, (0 - 1 + 3) % 3 is
    // 2, the last row. suggestionsShown() has already ruled out n == 0.
    setSelected((m_selected - 1 + n) % n);
    return true;
}

bool SuggestionEditor::downPressed()
{
    if (!suggestionsShown())
        return false;
    setSelected((m_selected + 1) % int(m_current.size()));
    return true;
}

void SuggestionEditor::acceptSuggestion(int row)
{
    if (row < 0 || row >= m_current.size() || !m_prefix)
        return;
    // The range and the value are copied because setText() emits, and a report from the field
    // during that signal can run a check that replaces m_prefix and m_current.
    const auto [start, end] = *m_prefix;
    if (end <= m_text.size()) {
        const QString value = m_current.at(row).value;
        // Set before the text, so that a field calling updateFromOwner() on textChanged already
        // gets this caret. For "hi /" with the range (3, 4) and the value "hello", the target is 8
        // and the text "hi hello".
        setTarget(start + int(value.size()));
        setText(m_text.left(start) + value + m_text.mid(end));
        // withdraw the caret request once the field has placed the caret
        postAfter(100, this, [this] { setTarget(0); });
    }
    hideSuggestions();
}

void SuggestionEditor::hideSuggestions()
{
    m_show = false;
    m_current.clear();
    m_prefix.reset();
    setSelected(0);
    emit suggestionsChanged();
}

void SuggestionEditor::setSelected(int row)
{
    if (row == m_selected)
        return;
    m_selected = row;
    emit selectedIndexChanged();
}

void SuggestionEditor::setTarget(int target)
{
    if (target == m_target)
        return;
    m_target = target;
    emit targetCursorPositionChanged();
}

SuggestionEditor::Update SuggestionEditor::planUpdate(const QString& shownText, bool composing, int shownCursor,
                                                      const QString& text, std::optional<int> setCursorPosition)
{
    if (composing || shownText == text)
        return {};
    // The caret stays at -1 if no case below fits: a shown text with its caret at 11, replaced by
    // "hi" without a request, leaves the placing to the field.
    Update u{true, text, -1};
    if (setCursorPosition && *setCursorPosition <= text.size())
        u.cursorPosition = *setCursorPosition;
    else if (shownText.isEmpty())
        u.cursorPosition = int(text.size()); // a text brought back (a draft): typing goes on after it
    else if (shownCursor <= text.size())
        u.cursorPosition = shownCursor;
    return u;
}

QVariantMap SuggestionEditor::updateFromOwner(const QString& shownText, bool composing, int shownCursor) const
{
    // A target of 0 stands for no request, so only 1 and above are passed on.
    const Update u =
        planUpdate(shownText, composing, shownCursor, m_text, m_target >= 1 ? std::optional<int>(m_target) : std::nullopt);
    return {{QStringLiteral("apply"), u.apply},
            {QStringLiteral("text"), u.text},
            {QStringLiteral("cursorPosition"), u.cursorPosition}};
}

QVariantList SuggestionEditor::suggestionTitles() const
{
    QVariantList titles;
    // A check that finds no trigger clears only m_show, so m_current may still hold the previous
    // rows here.
    if (suggestionsShown())
        for (const Suggestion& s : m_current)
            titles << s.title;
    return titles;
}

void SuggestionEditor::setCursorRect(const QRectF& rect)
{
    if (rect == m_cursorRect)
        return;
    m_cursorRect = rect;
    emit cursorRectChanged();
}

int SuggestionEditor::shownRowCount() const
{
    return suggestionsShown() ? int(std::min<qsizetype>(m_current.size(), kShownRows)) : 0;
}

qreal SuggestionEditor::listWidth(const QFont& font) const
{
    // Each character is measured once: a title is the sum of its characters' advances and the
    // overhang of its last glyph, as a drawn line measures it. Shaping each of 10,000 titles
    // took a tenth of a second at every opening of the list.
    const QFontMetricsF metrics(font);
    // Kept for this call only, as the advances belong to the font passed in.
    QHash<char32_t, std::pair<qreal, qreal>> glyphs; // advance, overhang past it
    qreal widest = 0;
    for (const Suggestion& s : m_current) {
        const QString& title = s.title;
        qreal width = 0;
        qreal overhang = 0;
        for (qsizetype i = 0; i < title.size(); ++i) {
            const bool pair = title.at(i).isHighSurrogate() && i + 1 < title.size() && title.at(i + 1).isLowSurrogate();
            const char32_t code = pair ? QChar::surrogateToUcs4(title.at(i), title.at(i + 1)) : title.at(i).unicode();
            auto glyph = glyphs.constFind(code);
            if (glyph == glyphs.cend()) {
                const QString character = title.mid(i, pair ? 2 : 1);
                const qreal rightBearing = pair ? 0 : metrics.rightBearing(title.at(i));
                // A negative right bearing means the glyph is drawn past its advance: -2 becomes
                // an overhang of 2, while a positive one counts as 0.
                glyph = glyphs.insert(code, {metrics.horizontalAdvance(character), std::max<qreal>(0, -rightBearing)});
            }
            width += glyph->first;
            // Overwritten at each character, so only the last glyph's overhang is added to the
            // title's width.
            overhang = glyph->second;
            i += pair ? 1 : 0;
        }
        widest = std::max(widest, width + overhang);
        // Once a title reaches 184, the padding of 16 brings the list to its limit of 200 and the
        // remaining titles can't change the result.
        if (widest + 16 >= kMaxListWidth)
            return kMaxListWidth;
    }
    return std::ceil(widest) + 16;
}

QPointF SuggestionEditor::listOffset(double padding) const
{
    // Each shown row lifts the list by 28: with padding 8, a caret top of 20 and 3 rows, y is 16 +
    // 20 - 10 - 84 = -58.
    return {padding + m_cursorRect.left(), 2 * padding + m_cursorRect.top() - 10 - 28.0 * shownRowCount()};
}

} // namespace tegu
