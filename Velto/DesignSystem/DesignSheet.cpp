#include "Velto/DesignSystem/DesignSheet.h"

#include <QPainter>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Theme.h"
#include "VeltoCore/DesignSystem/NucleoIcons.h"
#include "VeltoCore/DesignSystem/SocialIcons.h"
#include "VeltoCore/DesignSystem/VeltoLogo.h"

namespace velto {

namespace {

using core::NucleoIcon;

constexpr int kWidth = 1400;

int drawIcons(QPainter& p, int top, core::Appearance a) {
    const int cell = 92, cols = kWidth / cell;
    QFont f = p.font();
    f.setPixelSize(9);
    p.setFont(f);
    int i = 0;
    for (const auto& [icon, name] : core::RawValueTable<NucleoIcon>::entries) {
        const int x = (i % cols) * cell, y = top + (i / cols) * cell;
        p.setPen(QColor(0, 0, 0, 0));
        paintNucleoIcon(p, icon, toQColor(Theme::Colors::textPrimary(), a),
                        QRectF(x + 10, y + 6, 40, 40), 40);
        paintNucleoIcon(p, icon, toQColor(Theme::Colors::accent(), a),
                        QRectF(x + 58, y + 18, 16, 16), 16);
        p.setPen(toQColor(Theme::Colors::textSecondary(), a));
        p.drawText(QRectF(x, y + 52, cell, 14), Qt::AlignCenter,
                   QString::fromUtf8(name.data(), int(name.size())));
        ++i;
    }
    return top + ((i + cols - 1) / cols) * cell;
}

int drawMarks(QPainter& p, int top, core::Appearance a) {
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fg = toQColor(Theme::Colors::textPrimary(), a);
    p.setPen(Qt::NoPen);
    p.setBrush(fg);
    p.drawPath(toPainterPath(core::SocialIcons::appleShape(48, 64), {20, double(top + 8)}));
    p.drawPath(toPainterPath(core::SocialIcons::gitHubLogo(64, 62.7), {100, double(top + 8)}));
    for (int k = 0; k < 4; ++k) {
        p.setBrush(toQColor(core::SocialIcons::googleColor(k)));
        p.drawPath(
            toPainterPath(core::SocialIcons::googlePathShape(k, 64, 64), {190, double(top + 8)}));
    }
    p.setBrush(fg);
    const QPainterPath logo = toPainterPath(core::veltoLogoPath(72, 72), {280, double(top + 4)});
    p.drawPath(logo);
    p.setPen(QPen(fg, core::veltoLogoStrokeWidth(72), Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(logo);
    return top + 84;
}

void drawHalf(QPainter& p, QRect area, core::Appearance a) {
    p.fillRect(area, toQColor(Theme::Colors::background(), a));
    p.save();
    p.translate(area.topLeft());
    int y = 8;
    y = drawIcons(p, y, a);
    y = drawMarks(p, y, a);
    p.restore();
}

}  // namespace

QImage renderDesignSheet() {
    const int half = 1000;
    QImage img(kWidth, half * 2, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    drawHalf(p, QRect(0, 0, kWidth, half), core::Appearance::light);
    drawHalf(p, QRect(0, half, kWidth, half), core::Appearance::dark);
    return img;
}

}  // namespace velto
