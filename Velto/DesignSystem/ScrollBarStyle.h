#pragma once

#include <QProxyStyle>

namespace velto {

// Scroll bars in the theme's tokens, resolved in the appearance current when they are drawn: no
// arrows, a clear track, and a rounded thumb in the tertiary label colour (the secondary one
// while hovered or dragged). The base style draws everything else. The application installs it
// once; a change of the appearance needs no more than a repaint.
class ScrollBarStyle final : public QProxyStyle {
public:
    // Over the given base style (the application's current one when none); takes it over.
    explicit ScrollBarStyle(QStyle* base = nullptr);

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                         SubControl part, const QWidget* widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};

// Installs ScrollBarStyle over the application's style.
void installScrollBarStyle();

}  // namespace velto
