#pragma once

// Whether a text reads on its background, as WCAG measures it (4.5:1 for body text), on the
// pixels a widget rendered.
#include <QColor>
#include <QImage>
#include <QRect>
#include <algorithm>
#include <cmath>
#include <map>

namespace velto::testing {

// The relative luminance of an opaque colour.
inline double relativeLuminance(const QColor& c) {
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// From 1 (the same luminance) to 21 (black on white).
inline double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A colour with its alpha, painted over an opaque one.
inline QColor paintedOver(const QColor& top, const QColor& under) {
    const double a = top.alphaF();
    auto mix = [a](double t, double u) { return t * a + u * (1 - a); };
    return QColor::fromRgbF(float(mix(top.redF(), under.redF())),
                            float(mix(top.greenF(), under.greenF())),
                            float(mix(top.blueF(), under.blueF())));
}

// The background of a rendered text: the colour most of the rectangle's pixels have.
inline QColor commonColour(const QImage& image, const QRect& rect) {
    std::map<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](auto& a, auto& b) { return a.second < b.second; });
    return most == counts.end() ? QColor() : QColor::fromRgb(most->first);
}

// The rendered text's strongest pixel: the one of the rectangle furthest in contrast from the
// background.
inline QColor inkAgainst(const QImage& image, const QRect& rect, const QColor& background) {
    QColor ink = background;
    double best = 1;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = QColor::fromRgb(image.pixel(x, y) | 0xff000000u);
            if (const double r = contrastRatio(c, background); r > best) {
                best = r;
                ink = c;
            }
        }
    return ink;
}

}  // namespace velto::testing
