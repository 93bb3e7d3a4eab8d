#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "QtTestApp.h"
#include "Velto/DesignSystem/DesignSheet.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Theme.h"
#include "VeltoCore/DesignSystem/NucleoIcons.h"

namespace velto {
namespace {

// Pixels with any coverage inside and outside the frame.
std::pair<int, int> coverage(const QImage& img, const QRect& frame) {
    int inside = 0, outside = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            if (qAlpha(img.pixel(x, y)) == 0) continue;
            (frame.contains(x, y) ? inside : outside)++;
        }
    }
    return {inside, outside};
}

TEST(IconRendering, EveryIconFillsItsFrameAtTwoSizes) {
    test::qtApp();
    for (int size : {16, 48}) {
        for (const auto& [icon, name] : core::RawValueTable<core::NucleoIcon>::entries) {
            QImage img(size + 20, size + 20, QImage::Format_ARGB32_Premultiplied);
            img.fill(Qt::transparent);
            QPainter p(&img);
            const QRect frame(10, 10, size, size);
            paintNucleoIcon(p, icon, Qt::black, QRectF(frame), size);
            p.end();
            const auto [inside, outside] = coverage(img, frame);
            EXPECT_GT(inside, size * size / 20) << name << " at " << size;
            EXPECT_EQ(outside, 0) << name << " at " << size;
        }
    }
}

TEST(IconRendering, NonZeroFillKeepsOverlapsFilled) {
    test::qtApp();
    // The crossing of the close mark: filled under non-zero, a hole under Qt's default rule.
    QImage img(36, 36, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    paintNucleoIcon(p, core::NucleoIcon::xmark, Qt::black, QRectF(0, 0, 36, 36), 36);
    p.end();
    EXPECT_EQ(qAlpha(img.pixel(18, 18)), 255);
    QPainterPath evenOdd = toPainterPath(core::nucleoIconPath(core::NucleoIcon::xmark, 36, 36));
    evenOdd.setFillRule(Qt::OddEvenFill);
    EXPECT_FALSE(evenOdd.contains(QPointF(18, 18)));
    EXPECT_EQ(nucleoIconTemplateImage(core::NucleoIcon::xmark, 0).width(), 1);
}

TEST(IconRendering, ViewsAndLabelRow) {
    test::qtApp();
    NucleoIconView view(core::NucleoIcon::gear, Theme::Colors::accent(), 24);
    EXPECT_EQ(view.size(), QSize(24, 24));
    const QImage shot = view.grab().toImage();
    EXPECT_GT(coverage(shot, shot.rect()).first, 50);
    NucleoIconLabelView label(core::NucleoIcon::gear, QStringLiteral("settings.title"), 12, 4);
    EXPECT_FALSE(label.grab().isNull());
}

TEST(DesignSheet, WritesAContactSheet) {
    test::qtApp();
    const QImage sheet = renderDesignSheet();
    ASSERT_FALSE(sheet.isNull());
    const QString path =
        QString::fromLocal8Bit(qgetenv("XDG_CACHE_HOME").isEmpty() ? "/tmp"
                                                                   : qgetenv("XDG_CACHE_HOME")) +
        QStringLiteral("/velto-design-sheet.png");
    EXPECT_TRUE(sheet.save(path));
    EXPECT_FALSE(QImage(path).isNull());
}

}  // namespace
}  // namespace velto
