/*
 * Draws scroll bars as a bare rounded thumb and hands other controls to the base style. The
 * metrics, the geometry and the painting share the three constants below, so the space a bar is
 * given, the area that takes the mouse and the thumb on screen agree. Painting asks subControlRect
 * for the thumb instead of working it out again. Installing wraps a new instance of the
 * application's style in this one.
 */
#include "Velto/DesignSystem/ScrollBarStyle.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <algorithm>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Theme.h"

namespace velto {

namespace {

constexpr int extent = 12;       // the bar's width across
constexpr int thumbWidth = 6;    // the thumb's width across, centred
constexpr int minimumThumb = 24; // the thumb's least length

}  // namespace

// A null base, which QStyleFactory::create returns for a name it does not know, becomes Fusion.
// QProxyStyle takes ownership of the base.
ScrollBarStyle::ScrollBarStyle(QStyle* base)
    : QProxyStyle(base ? base : QStyleFactory::create(QStringLiteral("Fusion"))) {}

int ScrollBarStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                                const QWidget* widget) const {
    switch (metric) {
        case PM_ScrollBarExtent: return extent;
        case PM_ScrollBarSliderMin: return minimumThumb;
        default: return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

int ScrollBarStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                              QStyleHintReturn* returnData) const {
    // A click in the track moves a page towards it, never jumps there.
    if (hint == SH_ScrollBar_LeftClickAbsolutePosition) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

QRect ScrollBarStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                                     SubControl part, const QWidget* widget) const {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar)
        return QProxyStyle::subControlRect(control, option, part, widget);
    const QRect r = bar->rect;
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const int length = horizontal ? r.width() : r.height();
    const int range = bar->maximum - bar->minimum;
    int thumb = length;
    if (range > 0) {
        const double share = double(bar->pageStep) / double(range + bar->pageStep);
        // The thumb takes the page's share of the content: in a track of 200 with range 300 and
        // page 100 it is 200 * 100 / 400 = 50 long. The lower bound is cut to the track's length
        // because std::clamp needs its bounds in order, even in a track shorter than 24.
        thumb = std::clamp(int(length * share), std::min(minimumThumb, length), length);
    }
    // The thumb travels only over what it leaves free: with 150 free, position 150 of 0 to 300
    // starts it at 75. Without a range the thumb fills the track and the start is 0.
    const int start =
        sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - thumb,
                                bar->upsideDown);
    auto span = [&](int from, int size) {
        return horizontal ? QRect(r.x() + from, r.y(), size, r.height())
                          : QRect(r.x(), r.y() + from, r.width(), size);
    };
    switch (part) {
        case SC_ScrollBarGroove: return r;
        case SC_ScrollBarSlider: return span(start, thumb);
        case SC_ScrollBarSubPage: return span(0, start);
        case SC_ScrollBarAddPage: return span(start + thumb, length - start - thumb);
        // With no arrows, the groove, the pages and the thumb share the full length.
        case SC_ScrollBarAddLine:
        case SC_ScrollBarSubLine:
        case SC_ScrollBarFirst:
        case SC_ScrollBarLast: return {};
        default: return QProxyStyle::subControlRect(control, option, part, widget);
    }
}

void ScrollBarStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                        QPainter* painter, const QWidget* widget) const {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    if (bar->maximum <= bar->minimum) return;  // nothing to scroll: no thumb
    // The state flags cover the whole bar, so the active part must be the thumb too.
    const bool active = (bar->activeSubControls & SC_ScrollBarSlider) &&
                        (bar->state & (State_MouseOver | State_Sunken));
    QRectF thumb = subControlRect(control, option, SC_ScrollBarSlider, widget);
    // (12 - 6) / 2 = 3 on either side; the area that takes the mouse stays the full 12 across.
    const double inset = (extent - thumbWidth) / 2.0;
    thumb = bar->orientation == Qt::Horizontal ? thumb.adjusted(2, inset, -2, -inset)
                                               : thumb.adjusted(inset, 2, -inset, -2);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(toQColor(active ? Theme::System::secondaryLabel()
                                      : Theme::System::tertiaryLabel()));
    painter->drawRoundedRect(thumb, thumbWidth / 2.0, thumbWidth / 2.0);
    painter->restore();
}

void installScrollBarStyle() {
    // Created anew by name because setStyle deletes the application's previous style, which the
    // proxy would otherwise still be using.
    QApplication::setStyle(new ScrollBarStyle(QStyleFactory::create(QApplication::style()->name())));
}

}  // namespace velto
