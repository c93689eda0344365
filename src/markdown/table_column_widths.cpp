/*
 * Works out column widths by parsing the Markdown, taking its first table and measuring every
 * column's header and cells with the application font at two sizes. Cell texts go through the same
 * plain-text conversion as the headers, and each measured width is padded and bounded before the
 * widest is kept.
 */
#include "markdown/table_column_widths.h"

#include "markdown/markdown_parser.h"
#include "markdown/render_block.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <cmath>

namespace tegu::markdown_tables {

namespace {

// A cell this long is wider than a column may be in any font: it is not measured.
constexpr qsizetype kSurelyWideChars = 200;

qreal cellWidth(const QFontMetricsF& metrics, const QString& text)
{
    if (text.size() >= kSurelyWideChars)
        return kMaxColumnWidth;
    // An advance of 130.2 becomes 131 + 16 = 147; one of 50 gives 66 and is raised to 120; one of
    // 300 is cut to 240.
    const qreal natural = std::ceil(metrics.horizontalAdvance(text)) + kCellPadding;
    return qBound(kMinColumnWidth, natural, kMaxColumnWidth);
}

} // namespace

QList<qreal> columnWidths(QStringView markdown)
{
    const MarkdownDocument doc = MarkdownParser().parse(markdown.toString());
    const MarkdownElement* table = nullptr;
    for (const MarkdownElement& e : doc)
        if (e.kind == MarkdownElement::Kind::Table) {
            table = &e;
            break;
        }
    if (!table)
        return {};
    qsizetype columns = table->headers().size();
    if (columns == 0 && !table->rows.isEmpty())
        columns = table->rows.first().size();
    // the fonts the table view draws its header and its cells in
    QFont headerFont = QGuiApplication::font();
    headerFont.setPixelSize(12);
    headerFont.setWeight(QFont::Medium);
    QFont cellFont = QGuiApplication::font();
    cellFont.setPixelSize(13);
    const QFontMetricsF header(headerFont);
    const QFontMetricsF cell(cellFont);
    QList<qreal> widths;
    widths.reserve(columns);
    for (qsizetype c = 0; c < columns; ++c) {
        // A column past the last header is measured by its number instead, such as "列 3" for c =
        // 2.
        qreal width = cellWidth(header, c < table->headers().size() ? markdown_render::lineText(table->headers()[c])
                                                                    : QStringLiteral("列 ") + QString::number(c + 1));
        for (const auto& row : table->rows) {
            // At the upper bound no later row can widen the column, so the rest go unmeasured.
            if (width >= kMaxColumnWidth)
                break;
            if (c < row.size())
                width = qMax(width, cellWidth(cell, markdown_render::lineText(row[c])));
        }
        widths.append(width);
    }
    return widths;
}

} // namespace tegu::markdown_tables
