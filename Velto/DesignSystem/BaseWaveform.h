#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "VeltoCore/DesignSystem/DesignColor.h"

namespace velto {

struct BaseWaveformStyle {
    double barWidth = 3;
    double minBarHeight = 2;
    double barGap = 2;
    double barRadius = 1.5;
    core::DynamicColor barColor;
    bool fadeEdges = false;
    double fadeWidth = 12;
    double height = 32;
    bool centerAlign = true;
};

struct WaveformBar {
    double x, y, width, height, radius;
};

// The bars that fit in a canvas of width W and height H, from the left.
std::vector<WaveformBar> waveformBars(const std::vector<double>& data, const BaseWaveformStyle& s,
                                      double W, double H);
// The fade mask's stops (location, opaque?) for a canvas of width W.
std::vector<std::pair<double, bool>> waveformFadeStops(const BaseWaveformStyle& s, double W);
// The index a tap at x reports, or -1 when it is outside the levels.
int waveformTapIndex(const std::vector<double>& data, const BaseWaveformStyle& s, double x);

// A row of rounded level bars that reports taps.
class BaseWaveform : public QWidget {
public:
    BaseWaveform(std::vector<double> data, BaseWaveformStyle style,
                 std::function<void(int, double)> onBarTap = {}, QWidget* parent = nullptr);
    void setData(std::vector<double> data);
    QSize sizeHint() const override;
    static void paint(QPainter& p, const QRectF& r, const std::vector<double>& data,
                      const BaseWaveformStyle& s);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    std::vector<double> data_;
    BaseWaveformStyle style_;
    std::function<void(int, double)> onBarTap_;
};

}  // namespace velto
