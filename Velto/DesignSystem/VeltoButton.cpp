/*
 * Computes the look, size and content of a push button and paints them onto a QAbstractButton.
 * Small pure functions turn size, variant and state flags into metrics, colours and a list of
 * label parts. Both sizeHint and the static paint go through contentSize, so the room asked for
 * matches what is drawn. The widget itself keeps only its options and a hover flag; the pressed,
 * enabled and title state comes from the base class on each paint. A change to options_ that
 * affects size needs updateGeometry as well as update, as setLoading does.
 */
#include "Velto/DesignSystem/VeltoButton.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QPainter>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"

namespace velto {

namespace C = Theme::Colors;
using core::DynamicColor;

// The values are positional: title size, weight, icon size, gap, horizontal padding, vertical
// padding, radius. All but the weight are doubles, so two swapped numbers still compile.
VeltoButtonMetrics veltoButtonMetrics(VeltoButtonSize size) {
    switch (size) {
        case VeltoButtonSize::xs:
            return {11, QFont::Medium, 12, 4, 8, 4, 6};
        case VeltoButtonSize::sm:
            return {13, QFont::Medium, 14, 6, 12, 6, 8};
        case VeltoButtonSize::md:
            return {15, QFont::Medium, 16, 8, 16, 10, 8};
        case VeltoButtonSize::lg:
            return {17, QFont::DemiBold, 18, 8, 20, 12, 12};
    }
    return {};
}

// Pressed wins over hovered wherever both would change a colour, and the destructive and primary
// looks ignore hover. Optional parts left unset, such as a ghost's border, are skipped by paint.
ButtonLook veltoButtonLook(VeltoButtonVariant variant, bool pressed, bool hovered, bool enabled) {
    ButtonLook l;
    l.scale = pressed ? 0.97 : 1.0;
    l.opacity = enabled ? 1.0 : 0.5;
    switch (variant) {
        case VeltoButtonVariant::primary:
        case VeltoButtonVariant::native:
            l.foreground = DynamicColor(core::Rgba::white());
            l.fill = C::accent();
            l.brightness = pressed ? -0.1 : 0;
            break;
        case VeltoButtonVariant::secondary:
        case VeltoButtonVariant::nativeSecondary:
            l.foreground = pressed ? C::textPrimary().opacity(0.7) : C::textPrimary();
            l.fill = Theme::Materials::ultraThin();
            l.border = C::border().opacity(0.5);
            l.borderWidth = 0.5;
            if (pressed) {
                l.overlay = C::subtleFillStrong();
            } else if (hovered) {
                l.overlay = C::subtleFill();
            }
            break;
        case VeltoButtonVariant::destructive:
            l.foreground = pressed ? Theme::System::red().opacity(0.7) : Theme::System::red();
            l.fill = Theme::System::red().opacity(pressed ? 0.2 : 0.1);
            l.border = Theme::System::red().opacity(0.3);
            l.borderWidth = 0.5;
            break;
        case VeltoButtonVariant::ghost:
            l.foreground = pressed ? C::textPrimary().opacity(0.6) : C::textPrimary();
            l.fill = pressed ? C::subtleFillStrong() : hovered ? C::subtleFill() : C::clear();
            break;
    }
    return l;
}

// Loading is tested first, so the spinner takes the icon's place and leads even when the icon is
// trailing. Without spinner or icon the title counts as shown even when empty.
ButtonContent veltoButtonContent(const QString& title, bool hasIcon, VeltoIconPosition position,
                                 bool loading) {
    if (loading) return {true, false, true, !title.isEmpty()};
    if (hasIcon) return {false, true, position == VeltoIconPosition::leading, !title.isEmpty()};
    return {false, false, true, true};
}

namespace {

// setPixelSize takes an int; the sizes in the metrics table are whole numbers, so the cast drops
// nothing.
QFont titleFont(const VeltoButtonMetrics& m) {
    QFont f = Theme::Typography::body(m.titleWeight);
    f.setPixelSize(static_cast<int>(m.titlePointSize));
    return f;
}

QSizeF contentSize(const QString& title, const VeltoButton::Options& o) {
    const auto m = veltoButtonMetrics(o.size);
    const auto c = veltoButtonContent(title, o.icon.has_value(), o.iconPosition, o.isLoading);
    const QFontMetricsF fm(titleFont(m));
    double w = 0, h = fm.height();
    int items = 0;
    if (c.spinner || c.icon) {
        w += m.iconPointSize;
        h = std::max(h, m.iconPointSize);
        ++items;
    }
    if (c.title) {
        w += fm.horizontalAdvance(title);
        ++items;
    }
    // The gap belongs between two items only. At md, an icon of 16 and a title 50 wide give 16 +
    // 50 + 8 = 74; the title alone stays 50.
    if (items == 2) w += m.spacing;
    return {w, h};
}

}  // namespace

void VeltoButton::paint(QPainter& p, const QRectF& r, const QString& title, const Options& o,
                        bool pressed, bool hovered, bool enabled, double spinnerTurn) {
    const auto m = veltoButtonMetrics(o.size);
    // Loading dims the button here too, so a direct call to the static paint needs no matching
    // `enabled`.
    const bool disabled = !enabled || o.isDisabled || o.isLoading;
    const ButtonLook look = veltoButtonLook(o.variant, pressed, hovered, !disabled);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Multiplied into the painter's own opacity, so a caller's fade still applies.
    p.setOpacity(p.opacity() * look.opacity);
    const QPointF c = r.center();
    // Scales about the centre: a button 100 wide shrinks to 97 when pressed, 1.5 from each side.
    p.translate(c);
    p.scale(look.scale, look.scale);
    p.translate(-c);
    const QPainterPath shape = painting::roundedRect(r, m.cornerRadius);
    p.setPen(Qt::NoPen);
    p.setBrush(painting::brightness(toQColor(look.fill), look.brightness));
    p.drawPath(shape);
    if (look.border)
        painting::strokeInside(p, r, m.cornerRadius, toQColor(*look.border), look.borderWidth);
    if (look.overlay) {
        p.setBrush(toQColor(*look.overlay));
        p.drawPath(shape);
    }
    // Keeps a label wider than the button inside its rounded shape. The centred x below can then
    // start left of `r`.
    p.setClipPath(shape);
    const auto content = veltoButtonContent(title, o.icon.has_value(), o.iconPosition, o.isLoading);
    const QSizeF cs = contentSize(title, o);
    // x is a cursor moved on by each item drawn, so the order of the calls below is the order on
    // screen.
    double x = c.x() - cs.width() / 2;
    const QColor fg = toQColor(look.foreground);
    const QFont font = titleFont(m);
    const QFontMetricsF fm(font);
    auto drawIconOrSpinner = [&] {
        const QRectF box(x, c.y() - m.iconPointSize / 2, m.iconPointSize, m.iconPointSize);
        if (content.spinner) {
            QPen pen(fg, 1.6, Qt::SolidLine, Qt::RoundCap);
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            // Qt counts arc angles in sixteenths of a degree, anticlockwise, so 5760 is a full
            // turn and the minus sign turns clockwise. A spinnerTurn of 0.25 starts the
            // three-quarter arc at -1440, or 90 degrees clockwise.
            p.drawArc(box.adjusted(1.5, 1.5, -1.5, -1.5), int(-spinnerTurn * 5760), 270 * 16);
            p.setPen(Qt::NoPen);
        } else {
            paintNucleoIcon(p, *o.icon, fg, box, m.iconPointSize);
        }
        x += m.iconPointSize + m.spacing;
    };
    if ((content.spinner || content.icon) && content.iconLeading) drawIconOrSpinner();
    if (content.title) {
        p.setPen(fg);
        p.setFont(font);
        const double tw = fm.horizontalAdvance(title);
        // drawText clips to its rectangle; the extra 1 leaves slack for rounding in the measured
        // width.
        p.drawText(QRectF(x, r.y(), tw + 1, r.height()), Qt::AlignVCenter | Qt::AlignLeft, title);
        x += tw + m.spacing;
    }
    if (content.icon && !content.iconLeading) drawIconOrSpinner();
    p.restore();
}

VeltoButton::VeltoButton(const QString& title, Options options, std::function<void()> action,
                         QWidget* parent)
    : QAbstractButton(parent), options_(options) {
    setText(title);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    if (options_.fullWidth) setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // An empty std::function throws when called, hence the test; a button may be made without an
    // action.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    applyEnabled();
}

// The spinner can change the content's width: a plain md title grows by 16 + 8 = 24, so the layout
// must ask for the size again.
void VeltoButton::setLoading(bool loading) {
    options_.isLoading = loading;
    applyEnabled();
    updateGeometry();
    update();
}

void VeltoButton::applyEnabled() {
    // Disabled while loading or when asked; a disabled container keeps it disabled too.
    setEnabled(!(options_.isDisabled || options_.isLoading));
}

// Rounded up so that fractional text widths still fit. At md, content 74 wide gives 74 + 2 * 16 =
// 106.
QSize VeltoButton::sizeHint() const {
    const auto m = veltoButtonMetrics(options_.size);
    const QSizeF c = contentSize(text(), options_);
    return QSize(int(std::ceil(c.width() + 2 * m.horizontalPadding)),
                 int(std::ceil(c.height() + 2 * m.verticalPadding)));
}

void VeltoButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, QRectF(rect()), text(), options_, isDown(), hovered_, isEnabled());
}

void VeltoButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void VeltoButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

// EnabledChange also arrives when an ancestor is enabled or disabled, and the opacity depends on
// it.
void VeltoButton::changeEvent(QEvent* e) {
    QAbstractButton::changeEvent(e);
    if (e->type() == QEvent::EnabledChange) update();
}

}  // namespace velto
