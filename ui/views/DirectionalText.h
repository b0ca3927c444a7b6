// Cells of lists of paths outside the result views, isolated as every other text of the
// file system the program shows. GUI thread.
#pragma once

#include "app/DirectionalText.h"

#include <QStyledItemDelegate>

// The text of the cell at `index` (or the part of it that fits) as the delegates draw it: as
// isolatePath makes it where the model marks the cell as a path (HoldsPathRole), as
// isolateLeftToRight where it marks it as reading left to right (ReadsLeftToRightRole), else
// as isolateText does. `positions` as there.
QString isolatedCellText(const QString& text, const QModelIndex& index, Qt::LayoutDirection direction,
                         QList<qsizetype>* positions = nullptr);

// The text of the cell that `option` describes, initialised from `index`, as the style will
// draw it: where the view elides, elided to the room the style gives the text, and only then
// isolated as isolatedCellText does, so that eliding cannot cut an isolate apart (a closing
// mark without its opener would let the rest of the text out of it).
QString shownCellText(const QStyleOptionViewItem& option, const QModelIndex& index);

// The plain item delegate with every cell's text isolated as isolatedCellText does, and
// drawn elided and isolated as shownCellText does.
class OwnDirectionDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
