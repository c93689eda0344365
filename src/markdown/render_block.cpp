#include "markdown/render_block.h"

#include <QUrl>

namespace tegu {

QString StyledText::string() const
{
    QString out;
    for (const StyledRun& r : m_runs)
        out += r.text;
    return out;
}

bool StyledText::isEmpty() const
{
    for (const StyledRun& r : m_runs)
        if (!r.text.isEmpty())
            return false;
    return true;
}

void StyledText::append(QString text, std::optional<TextStyle> style)
{
    m_runs.append(StyledRun{std::move(text), std::move(style)});
}

void StyledText::append(const StyledText& other)
{
    m_runs.append(other.m_runs);
}

namespace markdown_render {

QString colorName(MarkdownColor c, bool dark)
{
    switch (c) {
    case MarkdownColor::Label:
        return dark ? QStringLiteral("#e6e6e6") : QStringLiteral("#1d1d1f");
    case MarkdownColor::Red:
        return dark ? QStringLiteral("#ff6961") : QStringLiteral("#d70015");
    case MarkdownColor::Blue:
        return dark ? QStringLiteral("#4da3ff") : QStringLiteral("#0060df");
    }
    return {};
}

bool isActivatableLink(const QString& url)
{
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid())
        return false;
    const QString scheme = u.scheme().toLower();
    if (scheme == u"mailto")
        return !u.path().isEmpty();
    return (scheme == u"http" || scheme == u"https") && !u.host().isEmpty();
}

} // namespace markdown_render

namespace {

QString escaped(const QString& text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'<': out += QLatin1String("&lt;"); break;
        case u'>': out += QLatin1String("&gt;"); break;
        case u'&': out += QLatin1String("&amp;"); break;
        case u'"': out += QLatin1String("&quot;"); break;
        default: out += c;
        }
    }
    return out;
}

QString spanStyle(const TextStyle& s, bool dark)
{
    QString css = QStringLiteral("font-size:%1px;font-weight:%2;color:%3;")
                      .arg(s.size)
                      .arg(s.weight >= QFont::Bold ? 700 : 400)
                      .arg(markdown_render::colorName(s.color, dark));
    if (s.monospace)
        css += QStringLiteral("font-family:monospace;");
    if (s.grayBackground)
        css += QStringLiteral("background-color:rgba(128,128,128,0.1);");
    css += s.underline ? QStringLiteral("text-decoration:underline;") : QStringLiteral("text-decoration:none;");
    return css;
}

} // namespace

QString StyledText::toHtml(bool dark) const
{
    const ParagraphStyle p = m_paragraph.value_or(ParagraphStyle{});
    const QString pOpen = QStringLiteral("<p style=\"margin-top:0px;margin-bottom:%1px;line-height:%2%;white-space:pre-wrap;\">")
                              .arg(p.paragraphSpacing)
                              .arg(p.lineHeightMultiple * 100);
    QString html = pOpen;
    for (const StyledRun& r : m_runs) {
        // Each line feed starts a new paragraph, as in the platform's text system.
        const QStringList pieces = r.text.split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                html += QStringLiteral("</p>") + pOpen;
            if (pieces[i].isEmpty())
                continue;
            if (!r.style) {
                html += escaped(pieces[i]);
                continue;
            }
            const bool anchor = !r.style->link.isEmpty() && markdown_render::isActivatableLink(r.style->link);
            if (anchor)
                html += QStringLiteral("<a href=\"") + escaped(r.style->link) + QStringLiteral("\" style=\"") +
                        spanStyle(*r.style, dark) + QStringLiteral("\">");
            html += QStringLiteral("<span style=\"") + spanStyle(*r.style, dark) + QStringLiteral("\">") +
                    escaped(pieces[i]) + QStringLiteral("</span>");
            if (anchor)
                html += QStringLiteral("</a>");
        }
    }
    html += QStringLiteral("</p>");
    return html;
}

namespace markdown_render {

namespace {

TextStyle baseStyle(double size, int weight)
{
    TextStyle s;
    s.size = size;
    s.weight = weight;
    return s;
}

void appendRun(StyledText& out, const TextStyle& base, const MarkdownInline& run)
{
    TextStyle s = base;
    switch (run.kind) {
    case MarkdownInline::Kind::Text:
        out.append(run.text, s);
        break;
    case MarkdownInline::Kind::Bold:
        s.weight = QFont::Bold;
        out.append(run.text, s);
        break;
    case MarkdownInline::Kind::Code:
        s.monospace = true;
        s.size = base.size - 1;
        s.weight = QFont::Normal;
        s.color = MarkdownColor::Red;
        s.grayBackground = true;
        out.append(QLatin1Char(' ') + run.text + QLatin1Char(' '), s);
        break;
    case MarkdownInline::Kind::Link: {
        s.color = MarkdownColor::Blue;
        s.underline = true;
        const QUrl u(run.url, QUrl::StrictMode);
        if (!run.url.isEmpty() && u.isValid())
            s.link = run.url;
        out.append(run.text, s);
        break;
    }
    case MarkdownInline::Kind::Image:
        break;
    }
}

StyledText attributedList(const QList<MarkdownLine>& items, bool ordered)
{
    StyledText out;
    const TextStyle prefix = baseStyle(14, QFont::Normal);
    for (qsizetype i = 0; i < items.size(); ++i) {
        out.append(ordered ? QString::number(i + 1) + QStringLiteral(". ") : QStringLiteral("• "), prefix);
        out.append(attributedInlines(14, QFont::Normal, items[i].items));
        if (i + 1 < items.size())
            out.append(QStringLiteral("\n"), std::nullopt);
    }
    return out;
}

} // namespace

std::pair<StyledText, QList<std::pair<QString, QString>>> attributedLine(double size, int weight,
                                                                        const QList<MarkdownInline>& runs)
{
    StyledText text;
    QList<std::pair<QString, QString>> images;
    const TextStyle base = baseStyle(size, weight);
    for (const MarkdownInline& run : runs) {
        if (run.kind == MarkdownInline::Kind::Image)
            images.append({run.url, run.text});
        else
            appendRun(text, base, run);
    }
    return {std::move(text), std::move(images)};
}

StyledText attributedInlines(double size, int weight, const QList<MarkdownInline>& runs)
{
    StyledText text;
    const TextStyle base = baseStyle(size, weight);
    for (const MarkdownInline& run : runs)
        appendRun(text, base, run);
    return text;
}

StyledText attributedUnorderedList(const QList<MarkdownLine>& items)
{
    return attributedList(items, false);
}

StyledText attributedOrderedList(const QList<MarkdownLine>& items)
{
    return attributedList(items, true);
}

QString lineText(const MarkdownLine& line)
{
    QString out;
    for (const MarkdownInline& r : line.items)
        out += r.text;
    return out;
}

QList<RenderBlock> buildRenderBlocks(const MarkdownDocument& elements)
{
    using K = MarkdownElement::Kind;
    const ParagraphStyle shared;
    QList<RenderBlock> out;
    StyledText pending;

    const auto flush = [&] {
        if (pending.isEmpty())
            return;
        pending.setParagraphStyle(shared);
        RenderBlock b;
        b.kind = RenderBlock::Kind::Text;
        b.text = std::move(pending);
        out.append(std::move(b));
        pending = StyledText();
    };
    const auto standalone = [&](RenderBlock::Kind kind) -> RenderBlock& {
        flush();
        RenderBlock b;
        b.kind = kind;
        out.append(std::move(b));
        return out.last();
    };
    const auto appendText = [&](const StyledText& t, bool onlyIfNonEmpty) {
        if (onlyIfNonEmpty && t.isEmpty())
            return;
        if (!pending.isEmpty())
            pending.append(QStringLiteral("\n"), std::nullopt);
        pending.append(t);
    };

    for (const MarkdownElement& e : elements) {
        switch (e.kind) {
        case K::Header: {
            RenderBlock& b = standalone(RenderBlock::Kind::Header);
            b.level = e.number;
            b.headerText = e.text;
            break;
        }
        case K::Line: {
            auto [text, images] = attributedLine(14, QFont::Normal, e.line.items);
            appendText(text, true);
            if (!images.isEmpty()) {
                flush();
                for (const auto& [url, alt] : images) {
                    RenderBlock& b = standalone(RenderBlock::Kind::Image);
                    b.url = url;
                    b.alt = alt;
                }
            }
            break;
        }
        case K::UnorderedList:
            appendText(attributedUnorderedList(e.items), false);
            break;
        case K::OrderedList:
            appendText(attributedOrderedList(e.items), false);
            break;
        case K::CodeBlock: {
            RenderBlock& b = standalone(RenderBlock::Kind::Code);
            b.language = e.text;
            b.code = e.code;
            break;
        }
        case K::LineBreak:
            standalone(RenderBlock::Kind::LineBreak);
            break;
        case K::BlockQuote:
            standalone(RenderBlock::Kind::BlockQuote).quote = e.line;
            break;
        case K::Table: {
            RenderBlock& b = standalone(RenderBlock::Kind::Table);
            b.headers = e.items;
            b.rows = e.rows;
            break;
        }
        case K::HorizontalRule:
            standalone(RenderBlock::Kind::HorizontalRule);
            break;
        }
    }
    flush();
    return out;
}

} // namespace markdown_render
} // namespace tegu
