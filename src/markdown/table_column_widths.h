#pragma once
// The widths of a table's columns as its view sizes them, measured from its Markdown: a table
// drawn in parts (one per piece of a long answer) gives every part the widths of its first, so
// that its columns line up from part to part whatever the later rows hold.

#include <QList>
#include <QStringView>

namespace tegu::markdown_tables {

// A column is as wide as its widest cell, header included, within these bounds.
inline constexpr qreal kMinColumnWidth = 120;
inline constexpr qreal kMaxColumnWidth = 240;
inline constexpr qreal kCellPadding = 16; // both sides together

// The widths of the columns of the first table of `markdown` (empty: no table). Its cost is that
// of the text given: a long table's first part, never the whole table.
QList<qreal> columnWidths(QStringView markdown);

} // namespace tegu::markdown_tables
