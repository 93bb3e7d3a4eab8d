#pragma once

#include <QGraphicsEffect>
#include <QWidget>
#include <functional>

#include "Velto/DesignSystem/Motion.h"

namespace velto {

// Sets the painter to draw at the motion's opacity (times its own), scaled about `anchor` and
// moved down by the motion's offset.
void applyMotion(QPainter& painter, const MotionFrame& f, QPointF anchor);

// Draws a widget (with its children) at the opacity, scale about its centre and downward
// offset its motion gives at the moment of painting.
class MotionEffect : public QGraphicsEffect {
public:
    using Source = std::function<MotionFrame()>;
    explicit MotionEffect(Source source, QObject* parent = nullptr);
    MotionFrame current() const { return source_(); }

protected:
    void draw(QPainter* painter) override;

private:
    Source source_;
};

// Repaints a widget at display rate while its animations run; their values come from the
// injected clock, so this only decides when to draw.
class RepaintTicker : public QObject {
public:
    RepaintTicker(QWidget* target, std::function<bool()> animating);
    void kick();

protected:
    void timerEvent(QTimerEvent*) override;

private:
    QWidget* target_;
    std::function<bool()> animating_;
    int timer_ = 0;
};

}  // namespace velto
