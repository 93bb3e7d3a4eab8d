#include "Velto/DesignSystem/MotionEffect.h"

#include <QPainter>

namespace velto {

MotionEffect::MotionEffect(Source source, QObject* parent)
    : QGraphicsEffect(parent), source_(std::move(source)) {}

void MotionEffect::draw(QPainter* painter) {
    const MotionFrame f = source_();
    if (f.opacity >= 1 && f.scale == 1 && f.offsetY == 0) {
        drawSource(painter);
        return;
    }
    if (f.opacity <= 0) return;
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset);
    const QRectF bounds = sourceBoundingRect(Qt::LogicalCoordinates);
    painter->save();
    painter->setOpacity(painter->opacity() * f.opacity);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const QPointF centre = bounds.center();
    painter->translate(centre.x(), centre.y() + f.offsetY);
    painter->scale(f.scale, f.scale);
    painter->translate(-centre.x(), -centre.y());
    painter->drawPixmap(offset, pixmap);
    painter->restore();
}

RepaintTicker::RepaintTicker(QWidget* target, std::function<bool()> animating)
    : QObject(target), target_(target), animating_(std::move(animating)) {}

void RepaintTicker::kick() {
    if (!timer_) timer_ = startTimer(16);
}

void RepaintTicker::timerEvent(QTimerEvent*) {
    target_->update();
    for (auto* child : target_->findChildren<QWidget*>()) child->update();
    if (!animating_()) {
        killTimer(timer_);
        timer_ = 0;
    }
}

}  // namespace velto
