// The treemap's white outlines of the selected rectangles. A few are painted with the rest of
// each paint. After Select All there is one per rectangle of the layout, hundreds of
// thousands, too many to paint within one turn of the event loop: they go into a picture of
// their own, a slice per turn, which every paint then only copies.
#include "ui/treemap/TreemapWidget.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// More outlined rectangles than this go through their own picture.
constexpr size_t kOutlinesPaintedDirectly = 20000;
// The longest one slice of that picture keeps the event loop waiting, about.
constexpr qint64 kOutlineSliceMs = 20;
constexpr double kOutlineWidth = 2;

}  // namespace

void TreemapWidget::drawSelectedOutline(QPainter& painter, uint32_t id, const svl::TreemapRect& placed,
                                        const QRectF* reach) const {
    const QRectF r(placed.x, placed.y, placed.w, placed.h);
    if ((m_zoomRoot != 0 && id == m_zoomRoot) || r.width() <= 0 || r.height() <= 0 || (reach && !r.intersects(*reach)))
        return;
    // The 2-pixel border inside the rectangle is filled as four bars, which the painter does
    // many times faster than stroking a rectangle with a wide pen.
    constexpr double w = kOutlineWidth;
    if (r.width() <= 2 * w || r.height() <= 2 * w) {
        painter.fillRect(r, Qt::white);
        return;
    }
    painter.fillRect(QRectF(r.x(), r.y(), r.width(), w), Qt::white);
    painter.fillRect(QRectF(r.x(), r.bottom() - w, r.width(), w), Qt::white);
    painter.fillRect(QRectF(r.x(), r.y() + w, w, r.height() - 2 * w), Qt::white);
    painter.fillRect(QRectF(r.right() - w, r.y() + w, w, r.height() - 2 * w), Qt::white);
}

bool TreemapWidget::outlinesInPicture() const {
    return !m_image.isNull() && m_builtWidth == width() && m_builtHeight == height() &&
           std::min(m_selection.size(), m_layout.rects.size()) > kOutlinesPaintedDirectly;
}

bool TreemapWidget::outlinePictureCurrent() const {
    if (!m_outlines)
        return false;
    const OutlinePicture& picture = *m_outlines;
    const qreal ratio = devicePixelRatioF();
    return picture.selectionSerial == m_selectionSerial && picture.layoutSerial == m_layoutSerial &&
           picture.zoomRoot == m_zoomRoot && picture.image.devicePixelRatio() == ratio &&
           picture.image.size() == QSize(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio)));
}

bool TreemapWidget::outlinesPending() const {
    return outlinesInPicture() && m_outlinePictureUsable && !(outlinePictureCurrent() && m_outlines->complete);
}

void TreemapWidget::drawSelectionOutlines(QPainter& painter, const QRect& exposed) {
    // Copied pixel for pixel, the picture shows what painting the outlines here would only
    // where the painter puts logical pixels on whole device pixels at the widget's ratio.
    const qreal ratio = devicePixelRatioF();
    const QTransform placed = painter.deviceTransform();
    const bool aligned = placed.type() <= QTransform::TxScale && placed.m11() == ratio && placed.m22() == ratio &&
                         placed.dx() == std::round(placed.dx()) && placed.dy() == std::round(placed.dy());
    const bool many = outlinesInPicture();
    if (many)
        m_outlinePictureUsable = aligned;
    if (aligned && many) {
        if (!outlinePictureCurrent()) {
            auto picture = std::make_unique<OutlinePicture>();
            picture->image = QImage(QSize(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio))),
                                    QImage::Format_ARGB32_Premultiplied);
            if (!picture->image.isNull()) {
                picture->image.setDevicePixelRatio(ratio);
                picture->image.fill(Qt::transparent);
                picture->generation = ++m_outlineGeneration;
                picture->selectionSerial = m_selectionSerial;
                picture->layoutSerial = m_layoutSerial;
                picture->zoomRoot = m_zoomRoot;
                picture->byLayout = m_selection.size() > m_layout.rects.size();
                picture->nextRect = m_layout.rects.begin();
                const uint64_t generation = picture->generation;
                m_outlines = std::move(picture);
                QTimer::singleShot(0, this, [this, generation] { paintOutlineSlice(generation); });
                return;
            }
            m_outlinePictureUsable = false;  // no memory for it: painted here, as slowly as that is
        } else {
            if (m_outlines->complete)
                painter.drawImage(QPointF(0, 0), m_outlines->image);
            return;
        }
    }
    m_outlines.reset();
    // Only ids with a rectangle get an outline, and only those the paint reaches are drawn; a
    // selection larger than the layout is matched from the layout's side.
    const QRectF reach = QRectF(exposed).adjusted(-kOutlineWidth, -kOutlineWidth, kOutlineWidth, kOutlineWidth);
    if (m_selection.size() > m_layout.rects.size()) {
        for (const auto& [id, rect] : m_layout.rects)
            if (isSelected(id))
                drawSelectedOutline(painter, id, rect, &reach);
    } else {
        for (uint32_t id : m_selection)
            if (const auto rect = m_layout.rects.find(id); rect != m_layout.rects.end())
                drawSelectedOutline(painter, id, rect->second, &reach);
    }
}

void TreemapWidget::paintOutlineSlice(uint64_t generation) {
    if (!m_outlines || m_outlines->generation != generation)
        return;
    // A new selection or layout leaves the walk over the old ones here; the paint that
    // follows the change starts a picture of the new.
    if (!outlinePictureCurrent() || !outlinesInPicture()) {
        m_outlines.reset();
        return;
    }
    OutlinePicture& picture = *m_outlines;
    QPainter painter(&picture.image);
    QElapsedTimer clock;
    clock.start();
    bool more = true;
    for (unsigned count = 1; more; ++count) {
        if (count % 1024 == 0 && clock.elapsed() >= kOutlineSliceMs)
            break;
        if (picture.byLayout) {
            if (picture.nextRect == m_layout.rects.end()) {
                more = false;
            } else {
                const auto& [id, rect] = *picture.nextRect++;
                if (isSelected(id))
                    drawSelectedOutline(painter, id, rect, nullptr);
            }
        } else if (picture.nextSelected == m_selection.size()) {
            more = false;
        } else {
            const uint32_t id = m_selection[picture.nextSelected++];
            if (const auto rect = m_layout.rects.find(id); rect != m_layout.rects.end())
                drawSelectedOutline(painter, id, rect->second, nullptr);
        }
    }
    painter.end();
    if (more) {
        QTimer::singleShot(0, this, [this, generation] { paintOutlineSlice(generation); });
        return;
    }
    picture.complete = true;
    update();
}
