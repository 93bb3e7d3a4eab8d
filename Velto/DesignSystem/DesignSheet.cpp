/*
 * Paints a specimen picture of the design system into an image, through the controls' static paint
 * functions rather than live widgets. The full sheet is two stacked halves, light above dark, and
 * both run the same chain of section painters: a section takes the y it starts at and returns the
 * y where the next one begins, so a section that grows must also return more. The appearance mode
 * is shared state, switched before a half is drawn and put back at the end. A second, simpler
 * sheet holds the icons alone on a grid.
 */
#include "Velto/DesignSystem/DesignSheet.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "Velto/DesignSystem/AccentToggle.h"
#include "Velto/DesignSystem/AccountPreviewButton.h"
#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/BaseWaveform.h"
#include "Velto/DesignSystem/GlassButton.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/ProcessingAnimation.h"
#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/VeltoButton.h"
#include "Velto/DesignSystem/VocabularyPillView.h"
#include "VeltoCore/DesignSystem/NucleoIcons.h"
#include "VeltoCore/DesignSystem/SocialIcons.h"
#include "VeltoCore/DesignSystem/VeltoLogo.h"

namespace velto {

namespace {

using core::NucleoIcon;

// The width of the sheet in pixels, and also the limit at which the icon grid and the vocabulary
// pills wrap.
constexpr int kWidth = 1400;

// Fills a grid in the order of the icon table, so a new table entry appears here without a change.
// 1400 / 92 gives 15 columns, and the 20 pixels left over stay empty at the right.
int drawIcons(QPainter& p, int top, core::Appearance a) {
    const int cell = 92, cols = kWidth / cell;
    QFont f = p.font();
    f.setPixelSize(9);
    p.setFont(f);
    int i = 0;
    for (const auto& [icon, name] : rt::RawValueTable<NucleoIcon>::entries) {
        const int x = (i % cols) * cell, y = top + (i / cols) * cell;
        p.setPen(QColor(0, 0, 0, 0));
        // Two samples share a cell, 40 and 16 pixels in size, to show the outline both large and
        // small and in two theme colours.
        paintNucleoIcon(p, icon, toQColor(Theme::Colors::textPrimary(), a),
                        QRectF(x + 10, y + 6, 40, 40), 40);
        paintNucleoIcon(p, icon, toQColor(Theme::Colors::accent(), a),
                        QRectF(x + 58, y + 18, 16, 16), 16);
        p.setPen(toQColor(Theme::Colors::textSecondary(), a));
        // The length is passed along with the pointer, so the name need not end in a null
        // character.
        p.drawText(QRectF(x, y + 52, cell, 14), Qt::AlignCenter,
                   QString::fromUtf8(name.data(), int(name.size())));
        ++i;
    }
    // Rounds the row count up so that a part-filled last row keeps its height: 16 icons in 15
    // columns give (16 + 14) / 15 = 2 rows, 184 pixels.
    return top + ((i + cols - 1) / cols) * cell;
}

// Places the marks at fixed x positions in a band 84 pixels high. The pen stays off until the
// logo's outline, so the shapes before it are filled without growing by a stroke.
int drawMarks(QPainter& p, int top, core::Appearance a) {
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fg = toQColor(Theme::Colors::textPrimary(), a);
    p.setPen(Qt::NoPen);
    p.setBrush(fg);
    p.drawPath(toPainterPath(core::SocialIcons::appleShape(48, 64), {20, double(top + 8)}));
    p.drawPath(toPainterPath(core::SocialIcons::gitHubLogo(64, 62.7), {100, double(top + 8)}));
    // This mark comes in four pieces laid over the same 64 by 64 frame, and the brush changes for
    // each because each has its own colour.
    for (int k = 0; k < 4; ++k) {
        p.setBrush(toQColor(core::SocialIcons::googleColor(k)));
        p.drawPath(
            toPainterPath(core::SocialIcons::googlePathShape(k, 64, 64), {190, double(top + 8)}));
    }
    p.setBrush(fg);
    // The logo is one path painted twice, first filled and then stroked in the same colour, so its
    // visible outline reaches half a stroke width beyond the path.
    const QPainterPath logo = toPainterPath(core::veltoLogoPath(72, 72), {280, double(top + 4)});
    p.drawPath(logo);
    p.setPen(QPen(fg, core::veltoLogoStrokeWidth(72), Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(logo);
    return top + 84;
}

// Here y is the text's baseline, not its top. The font and pen set here stay on the painter
// afterwards, so what is drawn next must set its own if it needs others.
void caption(QPainter& p, double x, double y, const QString& text, core::Appearance a) {
    QFont f = p.font();
    f.setPixelSize(10);
    p.setFont(f);
    p.setPen(toQColor(Theme::Colors::textSecondary(), a));
    p.drawText(QPointF(x, y), text);
}

// Variants and their states fill the left column, while button sizes and glass buttons share the
// space from x = 680. Only the left column decides the returned y: six rows of 42 from top + 18
// end at top + 270, plus 4.
int drawButtons(QPainter& p, int top, core::Appearance a) {
    using V = VeltoButtonVariant;
    caption(p, 10, top + 10,
            QStringLiteral("VeltoButton: normal, hovered, pressed, disabled, loading"), a);
    const std::pair<V, const char*> variants[] = {
        {V::primary, "Primary"}, {V::secondary, "Secondary"}, {V::destructive, "Delete"},
        {V::ghost, "Ghost"},     {V::native, "Native"},       {V::nativeSecondary, "Native 2"}};
    int y = top + 18;
    for (const auto& [variant, title] : variants) {
        // The state number follows the caption: 0 normal, 1 hovered, 2 pressed, 3 disabled, 4
        // loading. Only the normal one carries a check icon, so the column also shows a button
        // with an icon beside ones without.
        for (int state = 0; state < 5; ++state) {
            VeltoButton::Options o;
            o.variant = variant;
            o.icon = state == 0 ? std::optional(core::NucleoIcon::check) : std::nullopt;
            o.isLoading = state == 4;
            VeltoButton::paint(p, QRectF(10 + state * 130, y, 124, 36), QString::fromUtf8(title), o,
                               state == 2, state == 1, state != 3, 0.2);
        }
        y += 42;
    }
    // Sizes, with a trailing icon.
    int x = 680;
    for (auto size :
         {VeltoButtonSize::xs, VeltoButtonSize::sm, VeltoButtonSize::md, VeltoButtonSize::lg}) {
        VeltoButton::Options o;
        o.size = size;
        o.icon = core::NucleoIcon::arrowRight;
        o.iconPosition = VeltoIconPosition::trailing;
        const auto m = veltoButtonMetrics(size);
        // The height is worked out here from the size's own metrics, as 1.4 times the title's
        // point size for the line plus the padding above and below.
        const double h = m.titlePointSize * 1.4 + 2 * m.verticalPadding;
        VeltoButton::paint(p, QRectF(x, top + 18, 70 + m.horizontalPadding * 2, h),
                           QStringLiteral("Next"), o, false, false, true);
        // The button is 70 plus both paddings wide and the step is 100 plus the same paddings,
        // which leaves a gap of about 30 whatever the size.
        x += 100 + int(m.horizontalPadding * 2);
    }
    // Glass buttons: sizes, accented or not, pressed, disabled.
    caption(p, 680, top + 92,
            QStringLiteral("GlassButton: small/regular/large; accented; pressed; disabled"), a);
    x = 680;
    int gy = top + 100;
    for (auto size : {ButtonSize::small, ButtonSize::regular, ButtonSize::large}) {
        const auto m = glassButtonMetrics(size);
        const double h = QFontMetricsF(m.font).height() + 2 * m.verticalPadding;
        for (int state = 0; state < 4; ++state) {
            // State 0 is plain, 1 accented, 2 plain and pressed, 3 accented and disabled. The
            // accent comes from the odd numbers, so reordering the states changes which ones carry
            // it.
            GlassButton::paint(p, QRectF(x + state * 160, gy, 150, h), QStringLiteral("Continue"),
                               size, state % 2 == 1, state == 2, state != 3);
        }
        gy += int(h) + 8;
    }
    return y + 4;
}

// Three groups side by side in one band of 56 pixels: toggles from x = 10, animations from 520,
// recorder fields from 860. The groups do not push each other along, so a wider one needs the x of
// the next moved by hand.
int drawToggles(QPainter& p, int top, core::Appearance a) {
    caption(p, 10, top + 10, QStringLiteral("Accent toggles: off, on, half way, disabled; compact"),
            a);
    int x = 10;
    for (auto style : {AccentToggleStyle::regular, AccentToggleStyle::compact}) {
        const auto m = accentToggleMetrics(style);
        // Positions are 0 for off, 1 for on and 0.5 for a thumb caught half way. The disabled
        // switch follows separately, drawn in the on position.
        for (double pos : {0.0, 1.0, 0.5}) {
            AccentToggle::paintSwitch(p, QRectF(x, top + 18, m.trackWidth, m.trackHeight), style,
                                      pos, true);
            x += int(m.trackWidth) + 16;
        }
        AccentToggle::paintSwitch(p, QRectF(x, top + 18, m.trackWidth, m.trackHeight), style, 1.0,
                                  false);
        x += int(m.trackWidth) + 40;
    }
    // Processing animation in each state, at moments of its motion.
    caption(p, 520, top + 10,
            QStringLiteral("ProcessingAnimation: idle, processing, thinking, success, error"), a);
    // The animation is sampled and not played: each model starts at t0 and is painted as it stands
    // a chosen time later, so drawing the sheet involves no waiting.
    rt::TestClock clock;
    const rt::Instant t0 = clock.now();
    x = 520;
    for (auto state :
         {ProcessingState::idle, ProcessingState::processing, ProcessingState::thinking,
          ProcessingState::success, ProcessingState::error}) {
        ProcessingAnimationModel model(5, 4, 3, 20);
        model.startAnimation(state, t0);
        // Success and error are sampled early, at 0.12 seconds, and the other states at 0.8
        // seconds.
        const double at =
            state == ProcessingState::success || state == ProcessingState::error ? 0.12 : 0.8;
        ProcessingAnimation::paint(p, model, QRectF(x, top + 18, model.width(), 20),
                                   toQColor(Theme::Colors::accent(), a), t0 + rt::seconds(at));
        x += 60;
    }
    // The shortcut recorder field, plain and hovered.
    caption(p, 860, top + 10, QStringLiteral("Shortcut recorder: plain, hovered"), a);
    ShortcutRecorderView::paintField(p, QRectF(860, top + 18, 150, 26),
                                     QStringLiteral("Ctrl+Alt+Space"), core::isDark(a), false);
    ShortcutRecorderView::paintField(p, QRectF(1030, top + 18, 150, 26),
                                     QStringLiteral("Press shortcut..."), core::isDark(a), true);
    return top + 56;
}

// Cards on the left and pills from x = 820, in a band of fixed height 104.
int drawSurfaces(QPainter& p, int top, core::Appearance a) {
    caption(p, 10, top + 10,
            QStringLiteral("Skeuomorphic card: standard, hovered, selected, bevel + inner shadow"),
            a);
    auto config = SkeuomorphicCardConfiguration::standard();
    auto fancy = config;
    fancy.showBevel = true;
    fancy.showInnerShadow = true;
    fancy.tintColor = Theme::Colors::accentTint();
    // The flags are selected, then hovered, so the second entry is the hovered card and the third
    // the selected one. The entries point at the two local configurations, which must outlive the
    // loop.
    const std::tuple<const SkeuomorphicCardConfiguration*, bool, bool> cards[] = {
        {&config, false, false},
        {&config, false, true},
        {&config, true, false},
        {&fancy, false, false}};
    int x = 14;
    for (const auto& [c, selected, hovered] : cards) {
        const QRectF r(x, top + 22, 180, 70);
        // A card is painted in three layers: background, content, overlays. The overlays come last
        // because they belong on top of the text.
        paintSkeuomorphicCardBackground(p, r, *c, selected, hovered, a);
        p.setPen(toQColor(Theme::Colors::textPrimary(), a));
        p.setFont(Theme::Typography::body());
        p.drawText(r.adjusted(12, 12, -12, -12), Qt::AlignLeft | Qt::AlignTop,
                   QStringLiteral("History item"));
        paintSkeuomorphicCardOverlays(p, r, *c, selected, hovered, a);
        x += 200;
    }
    // Vocabulary pills: synced, pending, error, pressed.
    caption(p, 820, top + 10, QStringLiteral("Vocabulary pills: synced, pending, error, pressed"),
            a);
    const VocabularyPillEntry pills[] = {{"gonna", std::string("going to"), "synced"},
                                         {"Velto", std::nullopt, "pending"},
                                         {"kubectl", std::string("kube control"), "error"},
                                         {"pressed", std::nullopt, "synced"}};
    double px = 820, py = top + 22;
    for (int i = 0; i < 4; ++i) {
        const QFontMetricsF fm(Theme::Typography::body());
        const double w =
            fm.horizontalAdvance(QString::fromStdString(vocabularyPillLabel(pills[i]))) + 60;
        if (px + w > kWidth - 10) {
            px = 820;
            py += 36;
        }
        VocabularyPillView::paint(p, QRectF(px, py, w, 30), pills[i], i == 3, 0.3);
        px += w + 10;
    }
    return top + 104;
}

int drawMeters(QPainter& p, int top, core::Appearance a) {
    caption(p, 10, top + 10,
            QStringLiteral("BaseWaveform: centred, on the bottom edge, faded ends"), a);
    // A made-up signal: the product of sine and cosine stays within -1 and 1, so the levels stay
    // between 0.05 and 0.95. With the default 3 wide bars and gaps of 2, 60 bars take 60 * 5 - 2 =
    // 298 of the 300 pixels.
    std::vector<double> data;
    for (int i = 0; i < 60; ++i)
        data.push_back(0.5 + 0.45 * std::sin(i * 0.4) * std::cos(i * 0.13));
    BaseWaveformStyle s;
    s.barColor = Theme::Colors::accent();
    s.height = 40;
    BaseWaveform::paint(p, QRectF(10, top + 18, 300, 40), data, s);
    // One style object is altered between the three drawings, so a setting carries over until it
    // is reset, as the centring is before the faded sample.
    s.centerAlign = false;
    BaseWaveform::paint(p, QRectF(330, top + 18, 300, 40), data, s);
    s.centerAlign = true;
    s.fadeEdges = true;
    s.fadeWidth = 40;
    BaseWaveform::paint(p, QRectF(650, top + 18, 300, 40), data, s);
    // The account button, plain and hovered, and its popover.
    caption(p, 10, top + 80,
            QStringLiteral("Account preview button: plain, hovered; popover; signing out"), a);
    const AccountSummary account{std::string("Blue Sky"), std::string("blue@example.com"),
                                 std::nullopt, std::string("github")};
    AccountPreviewButton::paintRow(p, QRectF(10, top + 90, 220, 44), account, false);
    AccountPreviewButton::paintRow(p, QRectF(240, top + 90, 220, 44), account, true);
    // An account with no details at all, to show what the row falls back to.
    AccountPreviewButton::paintRow(p, QRectF(10, top + 140, 220, 44), AccountSummary{}, false);
    AccountPopoverContent::paintContent(p, QRectF(480, top + 90, 240, 150), account, false);
    AccountPopoverContent::paintContent(
        p, QRectF(740, top + 90, 240, 130),
        AccountSummary{std::string("moon"), std::nullopt, std::nullopt, std::nullopt}, true);
    return top + 250;
}

// Draws one appearance into its area. The mode is set before anything is painted, in addition to
// passing the appearance down, because painters such as GlassButton::paint take no appearance
// argument.
void drawHalf(QPainter& p, QRect area, core::Appearance a) {
    AppearanceResolver::setMode(core::isDark(a) ? AppearanceResolver::Mode::dark
                                                : AppearanceResolver::Mode::light);
    p.fillRect(area, toQColor(Theme::Colors::background(), a));
    p.save();
    // Moves the origin to the area's corner, so both halves use the same coordinates. Nothing
    // clips to the area: sections adding up to more than its height run past its lower edge.
    p.translate(area.topLeft());
    int y = 8;
    y = drawIcons(p, y, a);
    y = drawMarks(p, y, a);
    y = drawButtons(p, y, a);
    y = drawToggles(p, y, a);
    y = drawSurfaces(p, y, a);
    drawMeters(p, y, a);
    p.restore();
}

}  // namespace

QImage renderDesignSheet() {
    const int half = 1400;
    // The mode is shared with the rest of the application, so it is remembered here and restored
    // once both halves are drawn.
    const auto mode = AppearanceResolver::mode();
    QImage img(kWidth, half * 2, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The order matters if the light half grows too tall, since the dark half's background then
    // paints over whatever ran into it.
    drawHalf(p, QRect(0, 0, kWidth, half), core::Appearance::light);
    drawHalf(p, QRect(0, half, kWidth, half), core::Appearance::dark);
    AppearanceResolver::setMode(mode);
    return img;
}

// Each icon has a margin of 12 on every side, hence the 24 in the cell. At size 72 a cell is 96
// and the image 960 wide; the row count is rounded up as in drawIcons.
QImage renderIconSheet(int size) {
    const int cell = size + 24, cols = 10;
    const int count = static_cast<int>(rt::RawValueTable<NucleoIcon>::entries.size());
    QImage img(cols * cell, ((count + cols - 1) / cols) * cell,
               QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::white);
    QPainter p(&img);
    int i = 0;
    for (const auto& [icon, name] : rt::RawValueTable<NucleoIcon>::entries) {
        const QRectF frame((i % cols) * cell + 12, (i / cols) * cell + 12, size, size);
        // The pale square marks the icon's full frame, so its placement and inner margins can be
        // judged against it.
        p.fillRect(frame, QColor(240, 240, 240));
        paintNucleoIcon(p, icon, Qt::black, frame, size);
        ++i;
    }
    return img;
}

}  // namespace velto
