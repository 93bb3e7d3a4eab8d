#pragma once

#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QWidget>

#include "VeltoCore/DesignSystem/DesignColor.h"
#include "VeltoCore/DesignSystem/IconPath.h"
#include "VeltoCore/DesignSystem/NucleoIcon.h"

namespace velto {

// The outline as a Qt path, filled with the non-zero rule (Qt's default is even-odd).
QPainterPath toPainterPath(const core::IconPath& path, QPointF origin = {});

// Fills the icon with `color` in a `size` by `size` square centred in `frame`, anti-aliased.
void paintNucleoIcon(QPainter& painter, core::NucleoIcon icon, const QColor& color,
                     const QRectF& frame, double size);

// A black icon image of `size` by `size` pixels whose alpha is the shape, for contexts that
// tint an image (tray icons, menus).
QImage nucleoIconTemplateImage(core::NucleoIcon icon, int size);

// The icon filled with `color`, as a menu's or a button's icon: drawn afresh at each size and
// scale it is asked for, where a pixmap of one size is enlarged, and blurred, on a scaled
// display. Disabled, it is dimmed as the style dims icons.
QIcon nucleoQIcon(core::NucleoIcon icon, const QColor& color);

// The icon filled with a colour in a square frame of `size` points.
class NucleoIconView : public QWidget {
public:
    NucleoIconView(core::NucleoIcon icon, core::DynamicColor color, double size,
                   QWidget* parent = nullptr);
    void setIcon(core::NucleoIcon icon);
    void setColor(core::DynamicColor color);
    core::NucleoIcon icon() const { return icon_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void paintIcon(QPainter& painter) const;

private:
    core::NucleoIcon icon_;
    core::DynamicColor color_;
    double size_;
};

// The icon in the primary colour beside a title shown verbatim, centred vertically.
class NucleoIconLabelView : public QWidget {
public:
    NucleoIconLabelView(core::NucleoIcon icon, const QString& title, double iconSize = 12,
                        double spacing = 4, QWidget* parent = nullptr);
};

}  // namespace velto
