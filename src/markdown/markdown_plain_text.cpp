#include "markdown/markdown_plain_text.h"

#include "markdown/markdown_chars.h"

#include <QStringList>

namespace tegu {

QString plainTextFromInlines(const QList<MarkdownInline>& runs)
{
    QString out;
    for (const MarkdownInline& r : runs) {
        if (r.kind == MarkdownInline::Kind::Image && r.text.isEmpty())
            out += QStringLiteral("图片");
        else
            out += r.text;
    }
    return out;
}

namespace {

QString tableText(const MarkdownElement& table)
{
    const auto joinCells = [](const QList<MarkdownLine>& cells) {
        QStringList texts;
        texts.reserve(cells.size());
        for (const MarkdownLine& cell : cells)
            texts.append(plainTextFromInlines(cell.items));
        return texts.join(QStringLiteral(", "));
    };
    QStringList lines;
    if (!table.items.isEmpty())
        lines.append(joinCells(table.items));
    for (const auto& row : table.rows)
        lines.append(joinCells(row));
    return lines.join(QLatin1Char('\n'));
}

} // namespace

QString plainTextFromMarkdownElements(const MarkdownDocument& elements, bool forSpeech)
{
    using K = MarkdownElement::Kind;
    QStringList parts;
    for (const MarkdownElement& e : elements) {
        switch (e.kind) {
        case K::Header:
            parts.append(e.text);
            break;
        case K::Line: {
            QString t = plainTextFromInlines(e.line.items);
            if (!t.isEmpty())
                parts.append(std::move(t));
            break;
        }
        case K::UnorderedList:
            for (const MarkdownLine& item : e.items)
                parts.append(plainTextFromInlines(item.items));
            break;
        case K::OrderedList:
            for (qsizetype i = 0; i < e.items.size(); ++i) {
                const QString t = plainTextFromInlines(e.items[i].items);
                parts.append(forSpeech ? QStringLiteral("第 ") + QString::number(i + 1) + QStringLiteral(" 项：") + t : t);
            }
            break;
        case K::CodeBlock:
            parts.append(forSpeech ? QStringLiteral("代码块") : e.code);
            break;
        case K::LineBreak:
            parts.append(QString());
            break;
        case K::BlockQuote: {
            const QString t = plainTextFromInlines(e.line.items);
            parts.append(forSpeech ? QStringLiteral("引用：") + t : t);
            break;
        }
        case K::Table:
            parts.append(forSpeech ? QStringLiteral("分隔线") : tableText(e));
            break;
        case K::HorizontalRule:
            if (forSpeech)
                parts.append(QString());
            break;
        }
    }

    // Trim every part; a run of parts that end up empty keeps exactly one empty part.
    QStringList kept;
    kept.reserve(parts.size());
    bool lastEmpty = false;
    for (const QString& part : parts) {
        const QStringView t = mdchars::trimmed(part, true);
        if (t.isEmpty()) {
            if (!lastEmpty)
                kept.append(QString());
            lastEmpty = true;
        } else {
            kept.append(t.toString());
            lastEmpty = false;
        }
    }
    return kept.join(QStringLiteral("\n\n"));
}

std::optional<QString> plainTextFromMarkdownJSON(const QString& json, bool forSpeech)
{
    const QByteArray utf8 = json.toUtf8();
    auto doc = markdown_json::decode(utf8);
    if (doc.isErr())
        return std::nullopt;
    return plainTextFromMarkdownElements(doc.value(), forSpeech);
}

} // namespace tegu
