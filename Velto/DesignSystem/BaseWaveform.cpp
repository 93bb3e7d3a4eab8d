/*
 * Draws a row of numbers as waveform bars and reports which bar was tapped. Layout, fade and hit
 * testing are plain functions of data and style, which painting and mouse handling share. Drawing
 * and tapping agree because both use one stride, bar width plus gap.
 */
#include "Velto/DesignSystem/BaseWaveform.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Painting.h"

namespace velto {

std::vector<WaveformBar> waveformBars(const std::vector<double>& data, const BaseWaveformStyle& s,
                                      double W, double H) {
    std::vector<WaveformBar> bars;
    const double stride = s.barWidth + s.barGap;
    if (stride <= 0 || !std::isfinite(W) || W <= 0) return bars;  // nothing fits
    // Whole strides only, so the last bar needs room for its gap as well: with a stride of 5, a
    // width of 13 holds two bars.
    const auto fit = static_cast<std::size_t>(W / stride);
    const std::size_t n = std::min(fit, data.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Data of 0 to 1 spans the minimum to the full height. With H 40 and a minimum of 4, 0.5
        // gives 22, placed at y 9 when centred and 18 otherwise.
        const double h = std::max(s.minBarHeight, data[i] * (H - s.minBarHeight) + s.minBarHeight);
        const double y = s.centerAlign ? (H - h) / 2 : H - h;
        bars.push_back({static_cast<double>(i) * stride, y, s.barWidth, h, s.barRadius});
    }
    return bars;
}

std::vector<std::pair<double, bool>> waveformFadeStops(const BaseWaveformStyle& s, double W) {
    if (!s.fadeEdges || W <= 0) return {{0, true}, {1, true}};
    const double r = s.fadeWidth / W;
    // Each fade covers at most 15% of the width. A fade of 24 in 200 ends at 0.12 and starts again
    // at 0.88; in 100 it is held to 0.15 and 0.85.
    return {{0, false}, {std::min(0.15, r), true}, {std::max(0.85, 1 - r), true}, {1, false}};
}

int waveformTapIndex(const std::vector<double>& data, const BaseWaveformStyle& s, double x) {
    const double stride = s.barWidth + s.barGap;
    if (stride <= 0 || x < 0) return -1;
    // The gap after a bar counts as part of it: with a stride of 5, x = 13 hits bar 2.
    const auto i = static_cast<std::size_t>(x / stride);
    return i < data.size() ? static_cast<int>(i) : -1;
}

BaseWaveform::BaseWaveform(std::vector<double> data, BaseWaveformStyle style,
                           std::function<void(int, double)> onBarTap, QWidget* parent)
    : QWidget(parent), data_(std::move(data)), style_(style), onBarTap_(std::move(onBarTap)) {
    setFixedHeight(static_cast<int>(std::ceil(style_.height)));
}

void BaseWaveform::setData(std::vector<double> data) {
    data_ = std::move(data);
    update();
}

QSize BaseWaveform::sizeHint() const {
    return QSize(static_cast<int>(data_.size() * (style_.barWidth + style_.barGap)),
                 static_cast<int>(style_.height));
}

void BaseWaveform::paint(QPainter& p, const QRectF& r, const std::vector<double>& data,
                         const BaseWaveformStyle& s) {
    // The bars get a layer of their own because the fade mask would otherwise also erase what the
    // painter has already drawn beneath them. At least one pixel, as a painter cannot open an
    // empty image.
    QImage layer(r.size().toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter lp(&layer);
        lp.setRenderHint(QPainter::Antialiasing);
        lp.setPen(Qt::NoPen);
        lp.setBrush(toQColor(s.barColor));
        for (const auto& b : waveformBars(data, s, r.width(), r.height())) {
            lp.drawPath(painting::roundedRect(QRectF(b.x, b.y, b.width, b.height), b.radius));
        }
        if (s.fadeEdges) {
            QLinearGradient mask(0, 0, r.width(), 0);
            for (const auto& [at, opaque] : waveformFadeStops(s, r.width()))
                mask.setColorAt(at, opaque ? Qt::white : Qt::transparent);
            // Keeps the bars in proportion to the mask's alpha, so white serves only as an opaque
            // value.
            lp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            lp.fillRect(QRectF(0, 0, r.width(), r.height()), mask);
        }
    }
    p.drawImage(r.topLeft(), layer);
}

void BaseWaveform::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, QRectF(rect()), data_, style_);
}

void BaseWaveform::mouseReleaseEvent(QMouseEvent* e) {
    if (!onBarTap_) return;
    const int i = waveformTapIndex(data_, style_, e->position().x());
    // The callback receives the bar's data value, not its drawn height.
    if (i >= 0) onBarTap_(i, data_[static_cast<std::size_t>(i)]);
}

}  // namespace velto
