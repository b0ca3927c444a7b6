/*
 * Chooses how a cell's text is isolated for mixed-direction display from roles the model sets on
 * its index, and makes the delegates draw text that is elided first and isolated afterwards. Both
 * paint and initStyleOption go through isolatedCellText, and paint reaches it through
 * shownCellText, so the string that gets wrapped is the one already cut to fit.
 */
#include "ui/views/DirectionalText.h"

#include "ui/views/ItemRoles.h"

#include <QApplication>
#include <QFontMetrics>

QString isolatedCellText(const QString& text, const QModelIndex& index, Qt::LayoutDirection direction,
                         QList<qsizetype>* positions) {
    // The path role is checked first, so a cell marked both as a path and as left to right is
    // isolated as a path.
    if (index.data(HoldsPathRole).toBool())
        return isolatePath(text, direction, positions);
    if (index.data(ReadsLeftToRightRole).toBool())
        return isolateLeftToRight(text, direction, positions);
    return isolateText(text, direction, positions);
}

QString shownCellText(const QStyleOptionViewItem& option, const QModelIndex& index) {
    QString text = option.text;
    if (option.textElideMode != Qt::ElideNone && option.rect.width() > 0 && !text.isEmpty()) {
        // The room the common style leaves the text: its rectangle less the focus margins.
        const QWidget* widget = option.widget;
        const QStyle* style = widget ? widget->style() : QApplication::style();
        // With a focus margin of 3 this gives 4 per side, so the room is the text rectangle less 8
        // pixels.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const int room = style->subElementRect(QStyle::SE_ItemViewItemText, &option, widget).width() - 2 * margin;
        const QFontMetrics metrics(option.font);
        if (metrics.horizontalAdvance(text) > room)
            text = metrics.elidedText(text, option.textElideMode, std::max(room, 0));
    }
    return isolatedCellText(text, index, option.direction);
}

void OwnDirectionDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    // The base is called by name, not virtually, so the override below does not isolate the text
    // before shownCellText elides it.
    QStyledItemDelegate::initStyleOption(&opt, index);
    opt.text = shownCellText(opt, index);
    const QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
}

void OwnDirectionDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // Qt's own queries such as sizeHint call this, so they measure the isolated text.
    option->text = isolatedCellText(option->text, index, option->direction);
}
