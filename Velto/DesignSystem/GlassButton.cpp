/*
 * Draws a push button in three sizes, accented or plain. The appearance is worked out by free
 * functions that hold no state: one gives the measurements for a size, one the colours and effects
 * for a state, one the places of icon and title. The static paint combines them, and the widget
 * only supplies its current state to it. Since sizeHint uses the same measurements as paint, a
 * change there moves both together.
 */
#include "Velto/DesignSystem/GlassButton.h"

#include <QFontMetricsF>
#include <QPainter>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"

namespace velto {

GlassButtonMetrics glassButtonMetrics(ButtonSize size) {
    switch (size) {
        case ButtonSize::small:
            return {Theme::Typography::caption(), 8, 4, 6};
        case ButtonSize::regular:
            return {Theme::Typography::body(), 12, 8, 8};
        case ButtonSize::large:
            return {Theme::Typography::headline(), 16, 12, 12};
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new size is not handled.
    return {};
}

// Both kinds shrink when pressed and fade when disabled, but they show the press differently: an
// accented button darkens its fill, while a plain one dims its text and gains an overlay. Border
// and overlay stay unset where they do not apply, and paint skips them.
ButtonLook glassButtonLook(bool accented, bool pressed, bool enabled) {
    namespace C = Theme::Colors;
    ButtonLook l;
    l.scale = pressed ? 0.97 : 1.0;
    l.opacity = enabled ? 1.0 : 0.5;
    if (accented) {
        l.foreground = core::DynamicColor(core::Rgba::white());
        l.fill = C::accent();
        l.brightness = pressed ? -0.1 : 0;
    } else {
        l.foreground = pressed ? C::textPrimary().opacity(0.7) : C::textPrimary();
        l.fill = Theme::Materials::ultraThin();
        l.border = C::border().opacity(0.5);
        l.borderWidth = 0.5;
        if (pressed) l.overlay = C::subtleFillStrong();
    }
    return l;
}

GlassButtonContent glassButtonContent(const QRectF& r, const QString& title, ButtonSize size,
                                      const std::optional<GlassButtonIcon>& icon) {
    if (!icon) return {std::nullopt, r};
    const QFontMetricsF fm(glassButtonMetrics(size).font);
    const double textWidth = fm.horizontalAdvance(title);
    // Centres icon, gap and title as one group. In a button 150 wide from x = 0, an icon of 16, a
    // gap of 6 and a title of 50 make 72, so the icon starts at 75 - 36 = 39 and the title at 61.
    const double left = r.center().x() - (icon->size + icon->spacing + textWidth) / 2;
    const QRectF iconRect(left, r.center().y() - icon->size / 2, icon->size, icon->size);
    const double textLeft = iconRect.right() + icon->spacing;
    return {iconRect, QRectF(textLeft, r.top(), textWidth, r.height())};
}

GlassButton::GlassButton(const QString& title, ButtonSize size, bool accented, QWidget* parent)
    : QAbstractButton(parent), size_(size), accented_(accented) {
    setText(title);
}

void GlassButton::setLeadingIcon(std::optional<GlassButtonIcon> icon) {
    icon_ = std::move(icon);
    // The icon is part of the size hint, so the parent layout has to ask again, not just repaint.
    updateGeometry();
    update();
}

QSize GlassButton::sizeHint() const {
    const auto m = glassButtonMetrics(size_);
    const QFontMetricsF fm(m.font);
    double width = fm.horizontalAdvance(text()), height = fm.height();
    if (icon_) {
        width += icon_->size + icon_->spacing;
        height = std::max(height, icon_->size);
    }
    // Rounded up, so a fractional text width is not cut off.
    return QSize(int(std::ceil(width + 2 * m.horizontalPadding)),
                 int(std::ceil(height + 2 * m.verticalPadding)));
}

void GlassButton::paint(QPainter& p, const QRectF& r, const QString& title, ButtonSize size,
                        bool accented, bool pressed, bool enabled,
                        const std::optional<GlassButtonIcon>& icon) {
    const auto m = glassButtonMetrics(size);
    const ButtonLook look = glassButtonLook(accented, pressed, enabled);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Multiplied into the painter's opacity, so a caller that has already faded its painter keeps
    // that effect.
    p.setOpacity(p.opacity() * look.opacity);
    // Scales about the centre of the button instead of the painter's origin. Pressed, a button 150
    // wide becomes 145.5 wide, drawing in 2.25 at either side.
    p.translate(r.center());
    p.scale(look.scale, look.scale);
    p.translate(-r.center());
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
    // Keeps a title or icon too large for the button inside its rounded shape.
    p.setClipPath(shape);
    const GlassButtonContent content = glassButtonContent(r, title, size, icon);
    // The content has an icon place only when an icon was given, which is what allows icon to be
    // dereferenced here.
    if (content.icon)
        paintNucleoIcon(p, icon->icon, toQColor(icon->color), *content.icon, icon->size);
    p.setPen(toQColor(look.foreground));
    p.setFont(m.font);
    p.drawText(content.title, Qt::AlignCenter, title);
    p.restore();
}

void GlassButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, QRectF(rect()), text(), size_, accented_, isDown(), isEnabled(), icon_);
}

}  // namespace velto
