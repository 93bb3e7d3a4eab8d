/*
 * Converts icon outlines to Qt paths and fills them for widgets, template images and QIcons. All
 * of these end in paintNucleoIcon, which takes a fitted outline from a per-thread cache, moves it
 * to the middle of the frame and fills it. The QIcon engine repeats that at whatever size is asked
 * for, and hands disabled icons to the application's style for dimming.
 */
#include "Velto/DesignSystem/NucleoIconView.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIconEngine>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>
#include <map>
#include <utility>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Theme.h"
#include "VeltoCore/DesignSystem/NucleoIcons.h"

namespace velto {

QPainterPath toPainterPath(const core::IconPath& path, QPointF o) {
    using K = core::PathElement::Kind;
    QPainterPath qp;
    qp.setFillRule(Qt::WindingFill);
    // Expanding first leaves moves, lines, curves and closes, the kinds that have a direct Qt
    // counterpart.
    for (const auto& e : path.expanded().elements) {
        const QPointF to(o.x() + e.to.x, o.y() + e.to.y);
        switch (e.kind) {
            case K::move:
                qp.moveTo(to);
                break;
            case K::line:
                qp.lineTo(to);
                break;
            case K::curve:
                qp.cubicTo(QPointF(o.x() + e.c1.x, o.y() + e.c1.y),
                           QPointF(o.x() + e.c2.x, o.y() + e.c2.y), to);
                break;
            case K::close:
                qp.closeSubpath();
                break;
            case K::ellipse:
            case K::rect:
                break;  // expanded away
        }
    }
    return qp;
}

void paintNucleoIcon(QPainter& p, core::NucleoIcon icon, const QColor& color, const QRectF& frame,
                     double size) {
    // Nothing is drawn or cached for an empty size.
    if (size <= 0) return;
    // Fitting an icon's outline to a size costs more than filling it, and a window draws the
    // same few icons at the same few sizes in every row and frame: the outlines are kept, a
    // bounded number per thread.
    thread_local std::map<std::pair<int, double>, QPainterPath> outlines;
    // The key holds neither colour nor position, so icons that differ just in those share one
    // outline. Sizes match exactly: 12 and 12.5 are two entries.
    const std::pair<int, double> key{static_cast<int>(icon), size};
    auto it = outlines.find(key);
    if (it == outlines.end()) {
        // A full cache is emptied as a whole, before the insertion, so the iterator taken from
        // emplace stays valid for the drawing below.
        if (outlines.size() >= 1024) outlines.clear();
        it = outlines.emplace(key, toPainterPath(core::nucleoIconPath(icon, size, size), {})).first;
    }
    // A size of 12 in a 20 by 30 frame at (0, 0) starts at (4, 9). The cached outline is built at
    // the origin and a moved copy is drawn.
    const QPointF origin(frame.center().x() - size / 2, frame.center().y() - size / 2);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(it->second.translated(origin));
    p.restore();
}

QImage nucleoIconTemplateImage(core::NucleoIcon icon, int size) {
    // At least one pixel each way, because a QImage without pixels is null and cannot be painted
    // on. A size of 0 gives a single transparent pixel.
    QImage img(std::max(size, 1), std::max(size, 1), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    paintNucleoIcon(p, icon, Qt::black, QRectF(0, 0, size, size), size);
    return img;
}

namespace {

class NucleoIconEngine final : public QIconEngine {
public:
    NucleoIconEngine(core::NucleoIcon icon, QColor color) : icon_(icon), color_(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        if (mode == QIcon::Disabled) {
            // The style dims pixmaps, not paths, so a disabled icon goes through pixmap(). It is
            // rendered in device pixels to stay sharp: a 16 by 16 rect at scale 2 asks for 32 by
            // 32, and the ratio set below brings it back to 16 logical points.
            const qreal scale = painter->device()->devicePixelRatioF();
            QPixmap dimmed = pixmap((QSizeF(rect.size()) * scale).toSize(), mode, state);
            dimmed.setDevicePixelRatio(scale);
            painter->drawPixmap(rect, dimmed);
            return;
        }
        paintNucleoIcon(*painter, icon_, color_, QRectF(rect),
                        std::min(rect.width(), rect.height()));
    }
    // `size` in pixels: QIcon asks for the logical size times the display's scale and marks the
    // pixmap with that scale itself.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        QPixmap out(size);
        out.fill(Qt::transparent);
        {
            // The scope ends the painter before the style reads the pixmap or it is returned.
            QPainter p(&out);
            paintNucleoIcon(p, icon_, color_, QRectF(QPointF(), QSizeF(size)),
                            std::min(size.width(), size.height()));
        }
        if (mode == QIcon::Disabled && qApp) {
            QStyleOption option;
            // The style may derive the dimmed look from the palette, so it gets the application's.
            option.palette = QGuiApplication::palette();
            out = QApplication::style()->generatedIconPixmap(QIcon::Disabled, out, &option);
        }
        return out;
    }
    // The caller owns the copy; QIcon asks for one when a shared icon is about to be changed.
    QIconEngine* clone() const override { return new NucleoIconEngine(icon_, color_); }

private:
    core::NucleoIcon icon_;
    QColor color_;
};

}  // namespace

QIcon nucleoQIcon(core::NucleoIcon icon, const QColor& color) {
    // QIcon takes ownership of the engine.
    return QIcon(new NucleoIconEngine(icon, color));
}

NucleoIconView::NucleoIconView(core::NucleoIcon icon, core::DynamicColor color, double size,
                               QWidget* parent)
    : QWidget(parent), icon_(icon), color_(color), size_(size) {
    // sizeHint reads size_, which the initialiser list has already set. The size has no setter, so
    // changing the icon or colour needs a repaint but no new layout.
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TranslucentBackground);
}

void NucleoIconView::setIcon(core::NucleoIcon icon) {
    icon_ = icon;
    update();
}

void NucleoIconView::setColor(core::DynamicColor color) {
    color_ = color;
    update();
}

QSize NucleoIconView::sizeHint() const {
    // Rounded up so a fractional size is not clipped: 13.5 gives a 14 point square, with the icon
    // centred in it.
    const int s = static_cast<int>(std::ceil(size_));
    return {s, s};
}

void NucleoIconView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintIcon(p);
}

void NucleoIconView::paintIcon(QPainter& p) const {
    // The colour is resolved at each paint rather than stored as a QColor.
    paintNucleoIcon(p, icon_, toQColor(color_), QRectF(rect()), size_);
}

NucleoIconLabelView::NucleoIconLabelView(core::NucleoIcon icon, const QString& title,
                                         double iconSize, double spacing, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // The layout takes whole points, so a spacing of 4.5 becomes 4.
    row->setSpacing(static_cast<int>(spacing));
    row->addWidget(new NucleoIconView(icon, Theme::Colors::textPrimary(), iconSize, this), 0,
                   Qt::AlignVCenter);
    auto* label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);  // shown verbatim
    label->setText(title);
    row->addWidget(label, 0, Qt::AlignVCenter);
    // Takes up spare width, keeping the icon and title together at the leading edge.
    row->addStretch();
}

}  // namespace velto
