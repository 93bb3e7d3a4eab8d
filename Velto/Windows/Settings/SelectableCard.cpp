#include "Velto/Windows/Settings/SelectableCard.h"

#include <QEnterEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"

namespace velto {

namespace {

constexpr double radius = 8;

// The unselected rim, from the top-leading to the bottom-trailing corner.
std::pair<QColor, QColor> rimColors(bool hovered, core::Appearance scheme) {
    const bool dark = scheme == core::Appearance::dark || scheme == core::Appearance::vibrantDark;
    auto shade = [dark](double opacity) {
        QColor c = dark ? QColor(Qt::white) : QColor(Qt::black);
        c.setAlphaF(static_cast<float>(opacity));
        return c;
    };
    if (dark)
        return hovered ? std::pair{shade(0.2), shade(0.06)} : std::pair{shade(0.12), shade(0.03)};
    return hovered ? std::pair{shade(0.12), shade(0.04)} : std::pair{shade(0.08), shade(0.02)};
}

}  // namespace

SelectableCard::SelectableCard(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    // Checked while chosen, so a screen reader says which one is; only the owner changes it.
    setCheckable(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(8, 12, 8, 12);
    content_->setSpacing(8);
    content_->setAlignment(Qt::AlignCenter);
}

void SelectableCard::passClicks(QWidget* child) {
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SelectableCard::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    setChecked(selected);
    update();
}

void SelectableCard::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SelectableCard::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void SelectableCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto scheme = AppearanceResolver::current();
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, radius, radius);
    p.fillPath(shape, toQColor(Theme::Materials::ultraThin(), scheme));
    if (selected_) {
        QColor tint = toQColor(Theme::Colors::accent(), scheme);
        tint.setAlphaF(0.08f);
        p.fillPath(shape, tint);
    }
    paintSpecularHighlight(p, shape, r, selected_ ? 0.4 : hovered_ ? 0.35 : 0.25);
    if (selected_) {
        p.setPen(QPen(toQColor(Theme::Colors::accent(), scheme), 1.5));
        const QRectF inner = r.adjusted(0.75, 0.75, -0.75, -0.75);
        p.drawRoundedRect(inner, radius - 0.75, radius - 0.75);
        return;
    }
    const auto [first, second] = rimColors(hovered_, scheme);
    QLinearGradient rim(r.topLeft(), r.bottomRight());
    rim.setColorAt(0, first);
    rim.setColorAt(1, second);
    p.setPen(QPen(QBrush(rim), 0.5));
    p.drawRoundedRect(r.adjusted(0.25, 0.25, -0.25, -0.25), radius, radius);
}

}  // namespace velto
