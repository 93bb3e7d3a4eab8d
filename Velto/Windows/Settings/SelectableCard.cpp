/*
 * Draws a checkable card whose tint, rim, glare and size move on springs, and scales a whole
 * widget about its centre through a graphics effect. Pointer events and selection changes set the
 * springs' targets and kick a repaint ticker; the paint code then reads each spring at the clock's
 * present time. The ticker keeps going while the scale or the owner's callback reports movement.
 * Card and scale read one clock, held by the scale, so the blends and the growth stay in step.
 */
#include "Velto/Windows/Settings/SelectableCard.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/MotionEffect.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"

namespace velto {

namespace {

constexpr double radius = 8;

// A linear blend that does not clamp k: mix(0.25, 0.35, 1.1) gives 0.36, past the second end.
// Callers keep k within 0 and 1.
double mix(double a, double b, double k) {
    return a + (b - a) * k;
}

core::Rgba mix(const core::Rgba& a, const core::Rgba& b, double k) {
    return {mix(a.red, b.red, k), mix(a.green, b.green, k), mix(a.blue, b.blue, k),
            mix(a.alpha, b.alpha, k)};
}

// The motion's scale about the centre, its bounds grown by what the largest scale adds, so the
// surroundings repaint and keep none of a larger frame.
class ScaleEffect final : public MotionEffect {
public:
    ScaleEffect(Source source, double largest, QObject* parent)
        : MotionEffect(std::move(source), parent), largest_(largest) {}

protected:
    // Rests on the largest scale and not the current one, so the bounds stay put while the spring
    // moves.
    QRectF boundingRectFor(const QRectF& rect) const override {
        return rect.marginsAdded(
            QMarginsF(PaintScale::overflow(rect.size(), largest_)));
    }

private:
    double largest_;
};

// Takes a plain bool because paintEvent asks for both the resting and the hovered rim and blends
// the two by the hover spring.
std::pair<core::Rgba, core::Rgba> modeCardRim(bool hovered, core::Appearance scheme) {
    using core::Rgba;
    if (core::isDark(scheme))
        return hovered ? std::pair{Rgba::white(0.2), Rgba::white(0.06)}
                       : std::pair{Rgba::white(0.12), Rgba::white(0.03)};
    return hovered ? std::pair{Rgba::black(0.12), Rgba::black(0.04)}
                   : std::pair{Rgba::black(0.08), Rgba::black(0.02)};
}

// The scheme has no say here; the parameter stays so the function fits the look's rim pointer.
std::pair<core::Rgba, core::Rgba> iconButtonRim(bool hovered, core::Appearance) {
    using core::Rgba;
    return hovered ? std::pair{Rgba::white(0.2), Rgba::white(0.06)}
                   : std::pair{Rgba::white(0.1), Rgba::white(0.02)};
}

}  // namespace

// A null clock falls back to the shared continuous one. The effect and the ticker both capture
// this object, so it must not be moved, and the effect must be gone before it is destroyed.
// Installing the effect replaces one the target already had. A largest scale below 1 counts as 1,
// which keeps the bounds from shrinking inside the frame.
PaintScale::PaintScale(QWidget& target, std::shared_ptr<rt::Clock> clock, double largest,
                       std::function<bool()> alsoAnimating)
    : clock_(clock ? std::move(clock) : rt::ContinuousClock::shared()),
      alsoAnimating_(std::move(alsoAnimating)) {
    target.setGraphicsEffect(new ScaleEffect(
        [this] { return MotionFrame{1, value(), 0}; }, std::max(largest, 1.0), &target));
    ticker_ = new RepaintTicker(&target, [this] {
        return scale_.isAnimating(clock_->now()) || (alsoAnimating_ && alsoAnimating_());
    });
}

// Half the growth falls on each side, rounded up. A 150 by 90 widget at 1.02 grows 1.5 and 0.9 a
// side, which makes margins of 3 across and 2 up and down.
QMargins PaintScale::overflow(QSizeF size, double largest) {
    // A pixel more for the antialiased edge.
    const int dx = static_cast<int>(std::ceil(size.width() * (largest - 1) / 2)) + 1;
    const int dy = static_cast<int>(std::ceil(size.height() * (largest - 1) / 2)) + 1;
    return {dx, dy, dx, dy};
}

// Compares with the target, not the present value, so asking again for the same scale in
// mid-flight does not restart the spring.
void PaintScale::animateTo(double scale, const core::Animation& animation) {
    if (scale_.target() == scale) return;
    scale_.animate(scale, animation, clock_->now());
    kick();
}

void PaintScale::kick() {
    ticker_->kick();
}

// Static because each card keeps a reference to its look; a look passed in from elsewhere must
// outlive its cards too.
const SelectableCardLook& SelectableCardLook::modeCard() {
    static const SelectableCardLook look{1.02, 0.25, 0.35, 0.4, modeCardRim};
    return look;
}

const SelectableCardLook& SelectableCardLook::iconButton() {
    static const SelectableCardLook look{1.05, 0.2, 0.35, 0.4, iconButtonRim};
    return look;
}

SelectableCard::SelectableCard(std::shared_ptr<rt::Clock> clock, const SelectableCardLook& look,
                               QWidget* parent)
    : QAbstractButton(parent), look_(look) {
    setCursor(Qt::PointingHandCursor);
    // Checked while chosen, so a screen reader says which one is; only the owner changes it.
    setCheckable(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(8, 12, 8, 12);
    content_->setSpacing(8);
    content_->setAlignment(Qt::AlignCenter);
    // Selection and hover run on springs of their own. A selection change leaves the scale alone,
    // so without this callback the ticker would see nothing moving and the blend could stop
    // partway.
    scale_ = std::make_unique<PaintScale>(*this, std::move(clock), look_.hoverScale, [this] {
        const auto now = scale_->now();
        return selection_.isAnimating(now) || hover_.isAnimating(now);
    });
}

// Members are destroyed before the QWidget base, which owns the effect; left to the base, the
// effect would outlive the scale it points to.
SelectableCard::~SelectableCard() {
    // The effect reads the scale while it draws: it goes first.
    setGraphicsEffect(nullptr);
}

void SelectableCard::passClicks(QWidget* child) {
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// A click emits clicked without changing the checked state, as nextCheckState does nothing; the
// owner answers by calling this. An unchanged value returns early, so repeated renders leave a
// running spring alone.
void SelectableCard::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    setChecked(selected);
    // How a card is first shown is no change to animate.
    if (!isVisible()) {
        selection_.set(selected ? 1 : 0);
        update();
        return;
    }
    selection_.animate(selected ? 1 : 0, Theme::Animation::spring, scale_->now());
    scale_->kick();
    update();
}

void SelectableCard::setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    const auto& spring = Theme::Animation::Interactive::press;
    hover_.animate(hovered ? 1 : 0, spring, scale_->now());
    scale_->animateTo(hovered ? look_.hoverScale : 1.0, spring);
    // Needed besides animateTo, which returns without a kick when the scale's target is unchanged,
    // as with a look whose hover scale is 1.
    scale_->kick();
    update();
}

// The effect scales only the drawing, not the widget's frame, so growing under the pointer causes
// no enter or leave of its own.
void SelectableCard::enterEvent(QEnterEvent* event) {
    setHovered(true);
    QAbstractButton::enterEvent(event);
}

void SelectableCard::leaveEvent(QEvent* event) {
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

void SelectableCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto scheme = AppearanceResolver::current();
    const auto now = scale_->now();
    // Both springs pass their ends a little: the blends stay within them.
    const double s = std::clamp(selection_.value(now), 0.0, 1.0);
    const double h = std::clamp(hover_.value(now), 0.0, 1.0);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = painting::roundedRect(r, radius);
    p.fillPath(shape, toQColor(Theme::Materials::ultraThin(), scheme));
    if (s > 0) p.fillPath(shape, toQColor(Theme::Colors::accent().opacity(0.08 * s), scheme));
    // Hover is blended first and selection over it, so a fully selected card has the same glare
    // hovered or not. For a mode card with h and s both 0.5, 0.25 and 0.35 give 0.30, then 0.40
    // brings it to 0.35.
    paintSpecularHighlight(p, shape, r,
                           mix(mix(look_.restGlare, look_.hoverGlare, h), look_.selectedGlare, s));
    // The thin rim gives way to the accent ring as the card becomes selected.
    if (s < 1) {
        const auto [restFirst, restSecond] = look_.rim(false, scheme);
        const auto [hoverFirst, hoverSecond] = look_.rim(true, scheme);
        const auto first = mix(restFirst, hoverFirst, h), second = mix(restSecond, hoverSecond, h);
        painting::strokeInside(
            p, r, radius,
            painting::gradient(r.topLeft(), r.bottomRight(),
                               {{0, first.opacity(1 - s)}, {1, second.opacity(1 - s)}}),
            0.5);
    }
    // Painted after the rim, so while s lies between 0 and 1 the ring covers what remains of it.
    if (s > 0)
        painting::strokeInside(p, r, radius,
                               toQColor(Theme::Colors::accent().opacity(s), scheme), 1.5);
}

}  // namespace velto
