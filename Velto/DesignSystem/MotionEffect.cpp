/*
 * Paints a widget through a motion frame and keeps it repainting while the motion runs. The effect
 * asks its source for a frame at each draw, and the ticker just schedules those draws.
 */
#include "Velto/DesignSystem/MotionEffect.h"

#include <QPainter>

namespace velto {

void applyMotion(QPainter& painter, const MotionFrame& f, QPointF anchor) {
    painter.setOpacity(painter.opacity() * f.opacity);
    // The offset is applied outside the scaling, so it keeps its full length: with anchor y 50,
    // scale 0.5 and offset 20, y = 0 lands at 45.
    painter.translate(anchor.x(), anchor.y() + f.offsetY);
    painter.scale(f.scale, f.scale);
    painter.translate(-anchor.x(), -anchor.y());
}

MotionEffect::MotionEffect(Source source, QObject* parent)
    : QGraphicsEffect(parent), source_(std::move(source)) {}

void MotionEffect::draw(QPainter* painter) {
    const MotionFrame f = source_();
    // At rest the source is drawn directly, without a detour through a pixmap.
    if (f.opacity >= 1 && f.scale == 1 && f.offsetY == 0) {
        drawSource(painter);
        return;
    }
    if (f.opacity <= 0) return;
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset);
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    applyMotion(*painter, f, sourceBoundingRect(Qt::LogicalCoordinates).center());
    painter->drawPixmap(offset, pixmap);
    painter->restore();
}

RepaintTicker::RepaintTicker(QWidget* target, std::function<bool()> animating)
    : QObject(target), target_(target), animating_(std::move(animating)) {}

void RepaintTicker::kick() {
    // A non-zero id means the timer is running, so repeated kicks share one timer.
    if (!timer_) timer_ = startTimer(16);
}

void RepaintTicker::timerEvent(QTimerEvent*) {
    target_->update();
    for (auto* child : target_->findChildren<QWidget*>()) child->update();
    // Asked after the updates, so the final values still get a repaint.
    if (!animating_()) {
        killTimer(timer_);
        timer_ = 0;
    }
}

}  // namespace velto
