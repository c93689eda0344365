#include "views/chat/suggestion_editor.h"

#include "platform/dispatch.h"

#include <QVariantMap>
#include <algorithm>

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
    const auto finish = [&] {
        if (wasShown || suggestionsShown())
            emit suggestionsChanged();
    };
    const SuggestionTable table = m_source ? m_source() : SuggestionTable();
    if (table.isEmpty() || m_cursor > m_text.size() || m_cursor < 0) {
        m_show = false;
        return finish();
    }
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const int length = int(it.key().size());
        if (length == 0 || m_cursor < length)
            continue;
        if (QStringView(m_text).mid(m_cursor - length, length) != it.key())
            continue;
        m_prefix = std::make_pair(m_cursor - length, m_cursor);
        m_current = it.value();
        m_selected = 0;
        m_show = true;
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
    m_selected = (m_selected - 1 + n) % n;
    emit suggestionsChanged();
    return true;
}

bool SuggestionEditor::downPressed()
{
    if (!suggestionsShown())
        return false;
    m_selected = (m_selected + 1) % int(m_current.size());
    emit suggestionsChanged();
    return true;
}

void SuggestionEditor::acceptSuggestion(int row)
{
    if (row < 0 || row >= m_current.size() || !m_prefix)
        return;
    const auto [start, end] = *m_prefix;
    if (end <= m_text.size()) {
        const QString value = m_current.at(row).value;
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
    m_selected = 0;
    emit suggestionsChanged();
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
    Update u{true, text, -1};
    if (setCursorPosition && *setCursorPosition <= text.size())
        u.cursorPosition = *setCursorPosition;
    else if (shownCursor <= text.size())
        u.cursorPosition = shownCursor;
    return u;
}

QVariantMap SuggestionEditor::updateFromOwner(const QString& shownText, bool composing, int shownCursor) const
{
    const Update u =
        planUpdate(shownText, composing, shownCursor, m_text, m_target >= 1 ? std::optional<int>(m_target) : std::nullopt);
    return {{QStringLiteral("apply"), u.apply},
            {QStringLiteral("text"), u.text},
            {QStringLiteral("cursorPosition"), u.cursorPosition}};
}

QVariantList SuggestionEditor::suggestionTitles() const
{
    QVariantList titles;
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

QPointF SuggestionEditor::listOffset(double padding) const
{
    return {padding + m_cursorRect.left(), 2 * padding + m_cursorRect.top() - 10 - 28.0 * shownRowCount()};
}

} // namespace tegu
