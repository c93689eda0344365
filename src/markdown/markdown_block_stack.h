#pragma once
// The column a message's render blocks stand in, top to bottom with a spacing. It places
// its children as Qt Quick's Column does (a hidden child, or one without width or height,
// takes no place and no spacing; a row is placed as it is made), but from the child that
// changed on: a streamed answer of a thousand blocks changes its last blocks at every tick,
// and Column went over every child with its bookkeeping each time, the costliest part of
// the tick after making the new blocks.

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class MarkdownBlockStack : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)

public:
    explicit MarkdownBlockStack(QQuickItem* parent = nullptr);

    qreal spacing() const { return m_spacing; }
    void setSpacing(qreal spacing);

signals:
    void spacingChanged();

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    // Places the children from `from` on (all of them for none).
    void layoutFrom(QQuickItem* from);

    qreal m_spacing = 0;
    qreal m_widest = 0;
};

} // namespace tegu
