/*
 * Draws a labelled switch and animates its knob. A change of the checked state sets a new knob
 * target and starts a timer; each tick repaints, and painting reads the knob's position from the
 * clock until the animation ends. Size hint, hit area and painting take their measurements from
 * the same table, so they stay in agreement.
 */
#include "Velto/DesignSystem/AccentToggle.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTimerEvent>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Theme.h"

namespace velto {

AccentToggleMetrics accentToggleMetrics(AccentToggleStyle style) {
    if (style == AccentToggleStyle::regular) return {-1, true, 44, 26, 22, 2, 2, 0, 1};
    return {8, false, 38, 22, 18, 2, 1.5, 0, 0.5};
}

double accentToggleKnobX(AccentToggleStyle style, double position) {
    const auto m = accentToggleMetrics(style);
    // Regular travels 44 - 22 - 4 = 18, so the left edge runs from 2 to 20; compact travels 38 -
    // 18 - 4 = 16, from 2 to 18. The position is not clamped.
    return m.padding + position * (m.trackWidth - m.knob - 2 * m.padding);
}

AccentToggle::AccentToggle(const QString& label, AccentToggleStyle style,
                           std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QAbstractButton(parent), style_(style), clock_(std::move(clock)) {
    setText(label);
    setCheckable(true);
    if (accentToggleMetrics(style).flexibleSpace)
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        // A value changed from outside animates the knob too.
        knob_.animate(on ? 1 : 0, Theme::Animation::Interactive::hover, clock_->now());
        // Ticks about 60 times a second. A toggle during a running animation keeps the existing
        // timer instead of starting a second one.
        if (timer_ == 0) timer_ = startTimer(16);
        update();
    });
}

QSize AccentToggle::sizeHint() const {
    const auto m = accentToggleMetrics(style_);
    const QFontMetricsF fm(font());
    const double spacing = m.labelSpacing < 0 ? 8 : m.labelSpacing;
    // Rounded up, so fractional text widths do not cut into the switch.
    return QSize(int(std::ceil(fm.horizontalAdvance(text()) + spacing + m.trackWidth)),
                 int(std::ceil(std::max(fm.height(), m.trackHeight))));
}

QRectF AccentToggle::switchRect() const {
    const auto m = accentToggleMetrics(style_);
    const double spacing = m.labelSpacing < 0 ? 8 : m.labelSpacing;
    // With flexible space the switch sticks to the right edge; otherwise it follows the label
    // directly.
    const double x = m.flexibleSpace ? width() - m.trackWidth
                                     : QFontMetricsF(font()).horizontalAdvance(text()) + spacing;
    return {x, (height() - m.trackHeight) / 2, m.trackWidth, m.trackHeight};
}

bool AccentToggle::hitButton(const QPoint& pos) const {
    // Qt asks this for mouse input; toggling by keyboard does not depend on it.
    return hitsSwitch(pos);
}

void AccentToggle::timerEvent(QTimerEvent* e) {
    if (e->timerId() != timer_) return;
    // The update below still runs after the timer stops, so the knob is painted once at its final
    // position.
    if (!knob_.isAnimating(clock_->now())) {
        killTimer(timer_);
        timer_ = 0;
    }
    update();
}

void AccentToggle::paintSwitch(QPainter& p, const QRectF& t, AccentToggleStyle style, double pos,
                               bool enabled) {
    const auto m = accentToggleMetrics(style);
    namespace C = Theme::Colors;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(p.opacity() * (enabled ? 1.0 : 0.5));
    const QColor onFill = toQColor(C::accent()),
                 offFill = toQColor(C::textSecondary().opacity(0.3));
    auto mix = [pos](const QColor& a, const QColor& b) {
        // Clamped for the colours only, since a position outside 0 to 1 could give invalid colour
        // components.
        const double k = std::clamp(pos, 0.0, 1.0);
        return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * k),
                                float(a.greenF() + (b.greenF() - a.greenF()) * k),
                                float(a.blueF() + (b.blueF() - a.blueF()) * k),
                                float(a.alphaF() + (b.alphaF() - a.alphaF()) * k));
    };
    const QPainterPath track = painting::capsule(t);
    p.setPen(Qt::NoPen);
    p.setBrush(mix(offFill, onFill));
    p.drawPath(track);
    painting::strokeInside(
        p, t, t.height() / 2,
        mix(toQColor(core::Rgba::white(0.1)), toQColor(C::accent().opacity(0.3))), 0.5);
    const QRectF knob(t.x() + accentToggleKnobX(style, pos), t.y() + m.padding, m.knob, m.knob);
    QPainterPath k;
    k.addEllipse(knob);
    // Drawn before the knob, which then covers the shadow's inner part.
    painting::drawShadow(p, k, QColor(0, 0, 0, int(0.15 * 255)), m.shadowRadius, m.shadowX,
                         m.shadowY);
    p.setBrush(Qt::white);
    p.drawPath(k);
    p.restore();
}

void AccentToggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setOpacity(isEnabled() ? 1.0 : 0.5);
    p.setPen(toQColor(Theme::Colors::textPrimary()));
    const QRectF sw = switchRect();
    p.drawText(QRectF(0, 0, sw.x(), height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    // The switch applies its own dimming on top of the painter's opacity; without this reset a
    // disabled one would end at 0.25 instead of 0.5.
    p.setOpacity(1.0);
    paintSwitch(p, sw, style_, knob_.value(clock_->now()), isEnabled());
}

}  // namespace velto
