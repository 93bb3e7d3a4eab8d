#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "QtTestApp.h"
#include "Velto/DesignSystem/DesignSheet.h"
#include "Velto/DesignSystem/MotionEffect.h"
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

// The box of the pixels drawn with any ink, and the strongest alpha among them.
std::pair<QRect, int> inked(const QImage& img) {
    QRect box;
    int alpha = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (const int a = qAlpha(img.pixel(x, y)); a > 0) {
                box |= QRect(x, y, 1, 1);
                alpha = std::max(alpha, a);
            }
    return {box, alpha};
}

// A motion scales about its anchor, then moves down by its offset (unscaled), at its opacity
// times the painter's.
TEST(MotionPainting, ScalesAboutTheAnchorThenMovesDown) {
    struct Case {
        const char* name;
        MotionFrame motion;
        QPointF anchor;
        double painterOpacity;
        QRect box;
        int alpha;
    };
    // A 40 by 40 square at (20, 20).
    const Case cases[] = {
        {"at rest", {}, {50, 50}, 1, {20, 20, 40, 40}, 255},
        {"half about the centre", {1, 0.5, 0}, {40, 40}, 1, {30, 30, 20, 20}, 255},
        {"half about the top edge, 10 down", {1, 0.5, 10}, {40, 20}, 1, {30, 30, 20, 20}, 255},
        {"faded", {0.5, 1, 0}, {40, 40}, 1, {20, 20, 40, 40}, 128},
        {"faded under a faded painter", {0.5, 1, 0}, {40, 40}, 0.5, {20, 20, 40, 40}, 64},
    };
    for (const auto& c : cases) {
        QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            p.setOpacity(c.painterOpacity);
            applyMotion(p, c.motion, c.anchor);
            p.fillRect(QRectF(20, 20, 40, 40), Qt::red);
        }
        const auto [box, alpha] = inked(image);
        EXPECT_EQ(box, c.box) << c.name;
        EXPECT_NEAR(alpha, c.alpha, 1) << c.name;
    }
}

// The effect draws its widget at the motion it reads when painted, scaled about the widget's
// centre; at rest it draws the widget as it is.
TEST(MotionPainting, EffectDrawsTheWidgetAtItsMotion) {
    test::qtApp();
    QWidget parent;
    parent.resize(100, 100);
    parent.setAttribute(Qt::WA_TranslucentBackground);
    QWidget square(&parent);
    square.setGeometry(20, 20, 40, 40);
    square.setAutoFillBackground(true);
    QPalette red = square.palette();
    red.setColor(QPalette::Window, Qt::red);
    square.setPalette(red);
    MotionFrame motion;
    square.setGraphicsEffect(new MotionEffect([&] { return motion; }, &square));
    const auto drawn = [&] {
        return inked(parent.grab().toImage());
    };
    EXPECT_EQ(drawn(), std::make_pair(QRect(20, 20, 40, 40), 255));
    motion = {0.5, 0.5, 5};
    const auto [box, alpha] = drawn();
    EXPECT_EQ(box, QRect(30, 35, 20, 20));
    EXPECT_NEAR(alpha, 128, 1);
    motion.opacity = 0;
    EXPECT_TRUE(drawn().first.isEmpty());
}

TEST(IconRendering, EveryIconFillsItsFrameAtTwoSizes) {
    test::qtApp();
    for (int size : {16, 48}) {
        for (const auto& [icon, name] : rt::RawValueTable<core::NucleoIcon>::entries) {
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

// An icon's outline is kept once made: drawn again elsewhere it lands in its new frame exactly
// as where it was first drawn, and at another size it fills that size.
TEST(IconRendering, ARepeatedIconLandsInItsFrameAtItsSize) {
    test::qtApp();
    const auto draw = [](QPointF at, double size) {
        QImage img(80, 80, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        paintNucleoIcon(p, core::NucleoIcon::star, Qt::black, QRectF(at, QSizeF(size, size)), size);
        return img;
    };
    const QImage first = draw({4, 4}, 20), moved = draw({40, 30}, 20), larger = draw({4, 4}, 36);
    EXPECT_EQ(moved.copy(40, 30, 20, 20), first.copy(4, 4, 20, 20));
    EXPECT_EQ(coverage(moved, QRect(40, 30, 20, 20)), coverage(first, QRect(4, 4, 20, 20)));
    const auto [inside, outside] = coverage(larger, QRect(4, 4, 36, 36));
    EXPECT_GT(inside, 2 * coverage(first, QRect(4, 4, 20, 20)).first);
    EXPECT_EQ(outside, 0);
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
