#pragma once

#include <QAbstractButton>
#include <memory>

#include "VeltoCore/DesignSystem/Animation.h"
#include "runtime/Clock.h"

namespace velto {

enum class AccentToggleStyle { regular, compact };

struct AccentToggleMetrics {
    double labelSpacing;  // negative: the platform's default spacing
    bool flexibleSpace;
    double trackWidth, trackHeight, knob, padding, shadowRadius, shadowX, shadowY;
};
AccentToggleMetrics accentToggleMetrics(AccentToggleStyle style);
// The knob's left edge within the track for a knob position from 0 (off) to 1 (on).
double accentToggleKnobX(AccentToggleStyle style, double position);

// An on/off switch in the accent colour beside its label; only the switch toggles the value.
class AccentToggle : public QAbstractButton {
public:
    AccentToggle(const QString& label, AccentToggleStyle style, std::shared_ptr<rt::Clock> clock,
                 QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // The switch's rectangle in widget coordinates.
    QRectF switchRect() const;
    // Only the switch is a tap target; the label is not.
    bool hitsSwitch(const QPoint& pos) const { return switchRect().contains(pos); }
    static void paintSwitch(QPainter& p, const QRectF& track, AccentToggleStyle style,
                            double position, bool enabled);

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;
    void timerEvent(QTimerEvent*) override;

private:
    AccentToggleStyle style_;
    std::shared_ptr<rt::Clock> clock_;
    core::AnimatedValue knob_;
    int timer_ = 0;
};

}  // namespace velto
