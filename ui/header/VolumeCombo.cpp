/*
 * Paints a QComboBox whose label text is elided at its end to fit the edit field. It also runs
 * popupHook before the drop-down opens, so the hook can change the items first.
 */
#include "ui/header/VolumeCombo.h"

#include "app/DirectionalText.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>

VolumeCombo::VolumeCombo(QWidget* parent) : QComboBox(parent) {}

// Drops the hook and whatever it captured before the QComboBox part is destroyed.
VolumeCombo::~VolumeCombo() {
    popupHook = nullptr;
}

void VolumeCombo::showPopup() {
    if (popupHook)
        popupHook();
    QComboBox::showPopup();
}

QString VolumeCombo::shownText() const {
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    // Skips the icon plus a 4-pixel gap, so a 16-pixel icon shifts the text field by 20 pixels.
    if (!opt.currentIcon.isNull())
        field.setLeft(field.left() + opt.iconSize.width() + 4);
    // The style draws the label one pixel in from either side.
    const int room = std::max(field.width() - 2, 0);
    const QString text = opt.currentText;
    if (fontMetrics().horizontalAdvance(text) <= room)
        return text;
    return isolateLeftToRight(fontMetrics().elidedText(text, Qt::ElideRight, room), layoutDirection());
}

void VolumeCombo::paintEvent(QPaintEvent*) {
    // As QComboBox paints itself, with the label's text shortened first.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    painter.drawComplexControl(QStyle::CC_ComboBox, opt);
    // With no current item, the placeholder is drawn unshortened in the placeholder colour.
    if (currentIndex() < 0 && !placeholderText().isEmpty()) {
        opt.palette.setBrush(QPalette::ButtonText, opt.palette.placeholderText());
        opt.currentText = placeholderText();
    } else {
        opt.currentText = shownText();
    }
    painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}
