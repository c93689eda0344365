/*
 * Keeps a code block's display in step with its text and fold state. A setter ignores an equal
 * value, stores a new one, recounts the lines if the text changed, and only then signals, so a
 * binding that reads back sees the new state. The block's own copy, line count and preview use the
 * whole code when one is set, while the display and the HTML and SVG tests read the drawn part.
 * Copy and preview feedback are flags raised at once and lowered later, by a timer or by the sheet
 * closing.
 */
#include "markdown/code_block_model.h"

#include "markdown/code_preview_handler.h"
#include "markdown/markdown_chars.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QUuid>
#include <algorithm>
#include <climits>

namespace tegu {

namespace {

// Returns a reference to one process-wide writer, so that an assignment through it changes copying
// for all models. The default writer does nothing when there is no clipboard.
std::function<void(const QString&)>& clipboardWriter()
{
    static std::function<void(const QString&)> writer = [](const QString& text) {
        if (QClipboard* cb = QGuiApplication::clipboard()) {
            cb->clear();
            cb->setText(text);
        }
    };
    return writer;
}

// Text that does not parse as a UUID, the empty string included, gives no id rather than a null
// one.
std::optional<QUuid> uuidOf(const QString& text)
{
    const QUuid id = QUuid::fromString(text);
    if (id.isNull())
        return std::nullopt;
    return id;
}

} // namespace

CodeBlockModel::CodeBlockModel(QObject* parent) : QObject(parent), m_clock(MarkdownClock::system()) {}

CodeBlockModel::~CodeBlockModel()
{
    *m_alive = false;
}

void CodeBlockModel::setClipboardWriter(std::function<void(const QString&)> writer)
{
    clipboardWriter() = std::move(writer);
}

void CodeBlockModel::setLanguage(const QString& language)
{
    if (language == m_language)
        return;
    m_language = language;
    emit codeChanged();
    emit displayChanged();
}

void CodeBlockModel::setCode(const QString& code)
{
    if (code == m_code)
        return;
    m_code = code;
    countLines();
    emit codeChanged();
    emit displayChanged();
}

void CodeBlockModel::setWholeCode(const QString& code)
{
    if (code == m_whole)
        return;
    m_whole = code;
    countLines();
    emit codeChanged();
    emit displayChanged();
}

void CodeBlockModel::setPartsLineCount(int lines)
{
    if (lines == m_partsLineCount)
        return;
    m_partsLineCount = lines;
    emit codeChanged();
    emit displayChanged();
}

void CodeBlockModel::setSessionId(const QString& id)
{
    if (id == m_sessionId)
        return;
    m_sessionId = id;
    emit idsChanged();
}

void CodeBlockModel::setMessageId(const QString& id)
{
    if (id == m_messageId)
        return;
    m_messageId = id;
    emit idsChanged();
}

// Counts line breaks plus one: empty code has 1 line, and "a\nb\n" has 3, since the end after the
// last break counts too. The cap at INT_MAX - 1 leaves room for the added one.
void CodeBlockModel::countLines()
{
    const QString& code = source();
    const char16_t* begin = reinterpret_cast<const char16_t*>(code.utf16());
    const qsizetype breaks = std::count(begin, begin + code.size(), u'\n');
    m_lineCount = int(qMin<qsizetype>(breaks, INT_MAX - 1)) + 1;
}

void CodeBlockModel::setExpanded(bool expanded)
{
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    emit displayChanged();
}

void CodeBlockModel::setGoesOn(bool goesOn)
{
    if (goesOn == m_goesOn)
        return;
    m_goesOn = goesOn;
    emit displayChanged();
}

// The line count may be that of the whole block while m_code holds fewer lines, so the cut must
// cope with running out of breaks.
QString CodeBlockModel::displayedCode() const
{
    // a block drawn in part says that it goes on, as a shortened one does
    const QString more = QStringLiteral("\n...");
    if (m_expanded)
        return m_whole.isEmpty() ? m_code : m_code + more;
    if (lineCount() < 6)
        return m_goesOn ? m_code + more : m_code;
    qsizetype at = -1;
    for (int i = 0; i < 5; ++i) {
        const qsizetype next = m_code.indexOf(QLatin1Char('\n'), at + 1);
        if (next < 0)
            return m_code + more; // fewer lines drawn than the shortened display has
        at = next;
    }
    return m_code.left(at) + more;
}

// The language label decides first, in any case of letters. Otherwise the drawn code must open
// with one of these tags, spelled as here, after leading whitespace and newlines.
bool CodeBlockModel::isHTML() const
{
    const QString lang = m_language.toLower();
    if (lang.contains(QLatin1String("html")) || lang.contains(QLatin1String("htm")))
        return true;
    const QStringView t = mdchars::trimmed(m_code, true);
    return t.startsWith(u"<!DOCTYPE") || t.startsWith(u"<html") || t.startsWith(u"<head") || t.startsWith(u"<body");
}

bool CodeBlockModel::isSVG() const
{
    if (m_language.toLower().contains(QLatin1String("svg")))
        return true;
    return mdchars::trimmed(m_code, true).startsWith(u"<svg");
}

bool CodeBlockModel::previewAvailable() const
{
    return CodePreviewHandler::registered() != nullptr;
}

// With 12 lines the folded label reads 展开（共12行）. The number is lineCount(), so a part of a larger
// block names the lines of the whole.
QString CodeBlockModel::expandText() const
{
    return m_expanded ? QStringLiteral("收起") : QStringLiteral("展开（共") + QString::number(lineCount()) + QStringLiteral("行）");
}

QString CodeBlockModel::expandSymbol() const
{
    return m_expanded ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down");
}

QString CodeBlockModel::copySymbol() const
{
    return m_copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc");
}

void CodeBlockModel::setCopied(bool copied)
{
    if (copied == m_copied)
        return;
    m_copied = copied;
    emit copiedChanged();
}

void CodeBlockModel::copyCode()
{
    copyText(source()); // the whole code, never the shortened display nor the part drawn
}

void CodeBlockModel::copyText(const QString& code)
{
    clipboardWriter()(code);
    setCopied(true);
    // Drops the timers that are no longer valid before adding one, so the list does not grow with
    // every press. After presses at 0 and 1000 ms the mark clears at 1200, and the second timer at
    // 2200 finds nothing to change.
    std::erase_if(m_copyTimers, [](const auto& t) { return !t->isValid(); });
    // Every press schedules its own clearing; an earlier one still clears at its time.
    m_copyTimers.push_back(m_clock->startTimer(kCopiedFeedbackMs, [this] { setCopied(false); }));
}

void CodeBlockModel::toggleExpanded()
{
    m_expanded = !m_expanded;
    emit displayChanged();
}

// The code passed in is used once and not stored, so the display and line count stay those of the
// part. A value outside the enum does nothing.
void CodeBlockModel::useWholeCode(const QString& code, int use)
{
    switch (use) {
    case CopyWhole:
        return copyText(code);
    case PreviewWholeHTML:
        return showPreview(false, code);
    case PreviewWholeSVG:
        return showPreview(true, code);
    }
}

void CodeBlockModel::showHTMLPreview()
{
    showPreview(false, source());
}

void CodeBlockModel::showSVGPreview()
{
    showPreview(true, source());
}

// HTML and SVG each have their own flag, so one kind being open does not block the other. Without
// a registered handler no flag changes.
void CodeBlockModel::showPreview(bool svg, const QString& content)
{
    CodePreviewHandler* handler = CodePreviewHandler::registered();
    if (!handler)
        return;
    if (svg ? m_showingSVG : m_showingHTML)
        return; // the sheet is already up
    (svg ? m_showingSVG : m_showingHTML) = true;
    // The flag is already up before the handler is called, so a handler that closes at once still
    // leaves it down.
    emit previewChanged();
    CodePreviewRequest request;
    request.content = content;
    request.contentType = svg ? PreviewContentType::SVG : PreviewContentType::HTML;
    request.sessionId = uuidOf(m_sessionId);
    request.messageId = uuidOf(m_messageId);
    // The sheet may outlive this model. The weak pointer expires when the model's m_alive is
    // released, and the callback must test it before it touches any member through `this`.
    std::weak_ptr<bool> alive = m_alive;
    handler->presentPreview(request, [this, alive, svg] {
        if (alive.expired())
            return;
        (svg ? m_showingSVG : m_showingHTML) = false;
        emit previewChanged();
    });
}

} // namespace tegu
