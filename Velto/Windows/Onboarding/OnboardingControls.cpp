/*
 * Draws the small controls of the onboarding pages: icon discs, key caps, summary rows, progress
 * dots, a level meter and two kinds of button. Free functions first turn symbol names, shortcuts
 * and setup results into icons, cap texts and marks, and the widgets build on those results. Rows
 * and caps compose labels and icons in a layout once, in their constructors, and offer no way here
 * to change them later. The painted widgets hold a little state instead: a setter or a hover event
 * stores the value and asks for a repaint, and paintEvent derives the picture from what is stored.
 */
#include "Velto/Windows/Onboarding/OnboardingControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <utility>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/Windows/Onboarding/OnboardingText.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/System/KeyboardShortcuts.h"
#include "Velto/Windows/Onboarding/OnboardingText.h"

namespace velto {

using core::NucleoIcon;

// Compares the name with each table entry in turn, so a match must be exact, including suffixes
// such as ".fill". Several names may share an icon, as the two "person.crop.circle" forms do.
core::NucleoIcon symbolIcon(std::string_view s) {
    // The entry count is part of the type and must grow with the table: one initialiser too many
    // does not compile, while too large a count compiles and leaves blank entries at the end.
    static constexpr std::array<std::pair<std::string_view, NucleoIcon>, 23> table{{
        {"mic.fill", NucleoIcon::microphone},
        {"mic.slash", NucleoIcon::microphoneSlash},
        {"checkmark.circle.fill", NucleoIcon::circleCheck},
        {"checkmark.seal.fill", NucleoIcon::badgeCheck},
        {"sparkles", NucleoIcon::sparkle},
        {"keyboard", NucleoIcon::keyboard},
        {"waveform", NucleoIcon::waveformLines},
        {"person.crop.circle", NucleoIcon::circleUser},
        {"person.crop.circle.fill", NucleoIcon::circleUser},
        {"exclamationmark.triangle.fill", NucleoIcon::alertWarning},
        {"exclamationmark.circle", NucleoIcon::circleWarning},
        {"info.circle", NucleoIcon::circleInfo},
        {"chevron.left", NucleoIcon::chevronLeft},
        {"arrow.clockwise", NucleoIcon::arrowRotateClockwise},
        {"cpu", NucleoIcon::microchip},
        {"cloud", NucleoIcon::cloud},
        {"stop.fill", NucleoIcon::mediaStop},
        {"escape", NucleoIcon::xmark},
        {"desktopcomputer", NucleoIcon::house},
        {"doc.on.clipboard.fill", NucleoIcon::clipboard},
        {"doc.on.clipboard", NucleoIcon::copy},
        {"bolt", NucleoIcon::bolt},
        {"chevron.right", NucleoIcon::chevronRight},
    }};
    for (auto [name, icon] : table)
        if (name == s) return icon;
    // An unknown name gets the same icon as "info.circle", so a misspelt symbol shows up as an
    // info mark rather than as an error.
    return NucleoIcon::circleInfo;
}

// Lists the modifiers in a fixed order, whatever order the shortcut was pressed in, and puts the
// key last. Control with "space" gives (⌃, Control) then (␣, Space). A lone "a" becomes a cap "A"
// with no label under it, while "F5" is both cap and label. No shortcut gives no caps.
std::vector<KeyCapText> keyCaps(const std::optional<KeyboardShortcut>& shortcut) {
    std::vector<KeyCapText> caps;
    if (!shortcut) return caps;
    using M = KeyboardShortcut::Modifier;
    if (shortcut->modifiers & M::control) caps.push_back({u8text("⌃"), "Control"});
    if (shortcut->modifiers & M::option) caps.push_back({u8text("⌥"), "Alt"});
    if (shortcut->modifiers & M::shift) caps.push_back({u8text("⇧"), "Shift"});
    if (shortcut->modifiers & M::command) caps.push_back({u8text("◆"), "Super"});
    const QString key = QString::fromStdString(shortcut->key);
    // Named keys are matched without regard to case and before the length test, since they would
    // otherwise be written out as words on the cap.
    if (key.compare("space", Qt::CaseInsensitive) == 0)
        caps.push_back({u8text("␣"), "Space"});
    else if (key.compare("Return", Qt::CaseInsensitive) == 0)
        caps.push_back({u8text("↩"), "Return"});
    else
        caps.push_back({key.size() == 1 ? key.toUpper() : key, key.size() == 1 ? "" : key});
    return caps;
}

// Success is tested first, so an optional step that succeeded still gets the green check. The last
// field asks for dimmed text: only a success keeps the primary label colour.
SummaryMark summaryMark(bool isSuccess, bool isOptional) {
    if (isSuccess) return {"checkmark.circle.fill", Theme::System::green(), false};
    if (isOptional) return {"info.circle", Theme::Colors::info(), true};
    return {"exclamationmark.circle", Theme::System::orange(), true};
}

// ---- IconBadge ----

IconBadge::IconBadge(std::string_view symbol, core::DynamicColor color, double diameter,
                     double iconSize, QWidget* parent)
    : QWidget(parent), symbol_(symbol), color_(color), diameter_(diameter), iconSize_(iconSize) {
    // The widget's size drops a fraction that the painted circle keeps, so pass a whole diameter
    // for the two to match.
    setFixedSize(int(diameter), int(diameter));
}

void IconBadge::set(std::string_view symbol, core::DynamicColor color) {
    symbol_ = symbol;
    color_ = color;
    update();
}

// Hides the symbol alone: the tinted disc is still painted and the widget keeps its size, so
// nothing around it moves.
void IconBadge::setSymbolShown(bool shown) {
    symbolShown_ = shown;
    update();
}

void IconBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // One colour serves both layers: at 15% opacity for the disc and unreduced for the symbol on
    // top of it.
    p.setBrush(toQColor(color_.opacity(0.15)));
    p.drawEllipse(QRectF(0, 0, diameter_, diameter_));
    if (symbolShown_)
        paintNucleoIcon(p, symbolIcon(symbol_), toQColor(color_), QRectF(rect()), iconSize_);
}

// ---- keys ----

KeyCap::KeyCap(KeyCapText text, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* cap = new QLabel(text.symbol);
    cap->setFixedSize(44, 44);
    cap->setAlignment(Qt::AlignCenter);
    cap->setFont(Theme::Typography::system(24, QFont::Medium));
    // The colours are looked up inside the function, so each call of it builds the sheet from the
    // tokens as they are then. HexArgb carries the alpha into the sheet; QColor's default name
    // would drop it and make translucent tokens opaque.
    setTokenStyleSheet(cap, [] {
        return QString("QLabel { background: %1; border: 1px solid %2; border-radius: 8px; "
                       "color: %3; }")
            .arg(toQColor(Theme::Materials::ultraThin()).name(QColor::HexArgb),
                 toQColor(onboardingHairline(0.2)).name(QColor::HexArgb),
                 toQColor(Theme::System::label()).name(QColor::HexArgb));
    });
    column->addWidget(cap, 0, Qt::AlignHCenter);
    // The secondary label's grey: the tertiary one faded into the dark plate at this size.
    column->addWidget(onboardingLabel(text.label, Theme::Typography::system(10),
                                      Theme::System::secondaryLabel()),
                      0, Qt::AlignHCenter);
}

// Puts a "+" before each cap but the first, so three keys give cap + cap + cap and one key stands
// alone. The layout hands its widgets to this one, which deletes them with itself.
ShortcutKeyDisplay::ShortcutKeyDisplay(const std::vector<KeyCapText>& keys, QWidget* parent)
    : QWidget(parent), keys_(keys) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(8);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0)
            row->addWidget(onboardingLabel("+", Theme::Typography::title2(),
                                           Theme::System::secondaryLabel()));
        row->addWidget(new KeyCap(keys[i]));
    }
}

// The plate lies behind the child caps, which Qt paints after their parent. The hairline goes last
// so that neither the fill nor the highlight covers it.
void ShortcutKeyDisplay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    p.fillPath(painting::roundedRect(r, 12), toQColor(Theme::Materials::ultraThin()));
    paintSpecularHighlight(p, r, 12, 0.4);
    painting::strokeInside(p, r, 12, toQColor(onboardingHairline(0.1)), 0.5);
}

ShortcutInstructionRow::ShortcutInstructionRow(const QString& number, std::string_view icon,
                                               const QString& text, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* badge = onboardingLabel(number, Theme::Typography::system(14, QFont::DemiBold),
                                  Theme::Colors::accent());
    badge->setFixedSize(28, 28);
    badge->setAlignment(Qt::AlignCenter);
    // The radius of 14 is half the fixed size of 28, which makes the badge a circle; change the
    // two together.
    setTokenStyleSheet(badge, [] {
        return QString("QLabel { color: %1; background: %2; border-radius: 14px; }")
            .arg(toQColor(Theme::Colors::accent()).name(QColor::HexArgb),
                 toQColor(Theme::Colors::accent().opacity(0.2)).name(QColor::HexArgb));
    });
    row->addWidget(badge);
    row->addWidget(new NucleoIconView(symbolIcon(icon), Theme::System::secondaryLabel(), 16));
    row->addWidget(onboardingLabel(text, Theme::Typography::body(), Theme::System::label()));
    // The stretch takes up the spare width, so the row stays packed to the left when the page is
    // wider than its text.
    row->addStretch();
}

// The result picks the text, the mark and the second icon together. A failed optional step, for
// example, shows the info mark, then the failure icon and the failure text in the secondary
// colour.
SetupSummaryRow::SetupSummaryRow(bool isSuccess, const QString& successText,
                                 const QString& failureText, std::string_view successIcon,
                                 std::string_view failureIcon, bool isOptional, QWidget* parent)
    : QWidget(parent), text_(isSuccess ? successText : failureText) {
    const SummaryMark mark = summaryMark(isSuccess, isOptional);
    mark_ = mark.symbol;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new NucleoIconView(symbolIcon(mark.symbol), mark.color, 16));
    row->addWidget(new NucleoIconView(symbolIcon(isSuccess ? successIcon : failureIcon),
                                      Theme::System::secondaryLabel(), 16));
    row->addWidget(onboardingLabel(text_, Theme::Typography::body(),
                                   mark.secondaryText ? Theme::System::secondaryLabel()
                                                      : Theme::System::label()));
    row->addStretch();
}

// Shows the strings as they are given, one pill each, with no "+" between them and no conversion
// to symbols.
ShortcutBadge::ShortcutBadge(const std::vector<QString>& keys, QWidget* parent)
    : QWidget(parent), keys_(keys) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    for (const QString& key : keys) {
        auto* pill = onboardingLabel(key, Theme::Typography::system(12, QFont::Medium),
                                     Theme::System::label());
        pill->setContentsMargins(6, 3, 6, 3);
        setTokenStyleSheet(pill, [] {
            return QString("QLabel { color: %1; background: %2; border-radius: 4px; }")
                .arg(toQColor(Theme::System::label()).name(QColor::HexArgb),
                     toQColor(onboardingHairline(0.1)).name(QColor::HexArgb));
        });
        row->addWidget(pill);
    }
}

// ---- progress ----

OnboardingProgressIndicator::OnboardingProgressIndicator(int currentStep, int totalSteps,
                                                         QWidget* parent)
    : QWidget(parent), current_(currentStep), total_(totalSteps) {
    // The size depends only on the number of steps, which is set before this line runs and which
    // setCurrentStep leaves alone, so it can be fixed once.
    setFixedSize(sizeHint());
}

void OnboardingProgressIndicator::setCurrentStep(int step) {
    current_ = step;
    update();
}

// Dots of 8 with gaps of 8 between them: seven steps need 7 * 8 + 6 * 8 = 104. Without the test,
// zero steps would give a width of -8.
QSize OnboardingProgressIndicator::sizeHint() const {
    return {total_ > 0 ? total_ * 8 + (total_ - 1) * 8 : 0, 8};
}

void OnboardingProgressIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < total_; ++i) {
        p.setBrush(isDotAccent(i) ? toQColor(Theme::Colors::accent())
                                  : toQColor(onboardingHairline(0.2)));
        // The pitch of 16 is one dot and one gap, and must agree with sizeHint: the seventh dot
        // runs from 96 to 104, exactly the width's end.
        p.drawEllipse(QRectF(i * 16.0, 0, 8, 8));
    }
}

// ---- microphone level ----

MicrophoneLevelMeter::MicrophoneLevelMeter(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
}

void MicrophoneLevelMeter::setLevel(double level) {
    // Levels may arrive often; an unchanged one costs no repaint.
    if (level == level_) return;
    level_ = level;
    update();
}

double MicrophoneLevelMeter::fraction() const {
    // The display levels never fall below 0.08; that floor reads as silence.
    constexpr double floor = 0.08;
    // Rescales what lies above the floor to the full range: 0.54 gives 0.46 / 0.92 = 0.5. The
    // clamp turns levels under the floor into 0 and levels over 1 into 1.
    return std::clamp((level_ - floor) / (1.0 - floor), 0.0, 1.0);
}

void MicrophoneLevelMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    p.fillPath(painting::capsule(r), toQColor(onboardingHairline(0.15)));
    if (fraction() > 0) {
        // The fill is never narrower than it is high, so its ends stay round. On a track 200 wide
        // and 8 high, a fraction of 0.02 would be 4 wide and is drawn 8 wide. Silence skips the
        // fill altogether, or that minimum would show as a dot.
        const QRectF filled(r.left(), r.top(), std::max(r.height(), r.width() * fraction()),
                            r.height());
        p.fillPath(painting::capsule(filled), toQColor(Theme::Colors::accent()));
    }
}

// ---- buttons ----

namespace {
// The shared plate of both buttons, painted from the bottom up: material, tint, highlight, border.
// A press outranks hovering for the tint, but the highlight and the stronger border depend on
// hovering alone. Antialiasing stays on for whatever the caller draws next.
void paintGlassButton(QPainter& p, const QRectF& r, double radius, bool hovered, bool pressed,
                      double hoverFill, double pressFill, double highlight) {
    p.setRenderHint(QPainter::Antialiasing);
    const auto shape = painting::roundedRect(r, radius);
    p.fillPath(shape, toQColor(Theme::Materials::ultraThin()));
    if (hovered || pressed)
        p.fillPath(shape, toQColor(Theme::System::label().opacity(pressed ? pressFill : hoverFill)));
    if (hovered) paintSpecularHighlight(p, r, radius, highlight);
    painting::strokeInside(p, r, radius, toQColor(onboardingHairline(hovered ? 0.15 : 0.1)),
                           0.5);
}
}  // namespace

OnboardingOptionButton::OnboardingOptionButton(core::NucleoIcon icon, core::DynamicColor iconColor,
                                               const QString& title, const QString& subtitle,
                                               std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), iconColor_(iconColor), subtitle_(subtitle) {
    // The title is kept as the button's own text, which paintEvent reads back; only the subtitle
    // needs a field.
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(64);
    // The action is called without a test, and calling an empty std::function throws, so callers
    // must pass a real one.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

QSize OnboardingOptionButton::sizeHint() const {
    // With the fixed vertical policy this height is the one a layout uses, while the width may
    // grow past 360.
    return {360, 68};
}

void OnboardingOptionButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}
void OnboardingOptionButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

void OnboardingOptionButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const bool pressed = isDown();
    QRectF r = rect();
    if (pressed) {
        // A pressed button shrinks by 1% on each side, with the vertical inset scaled to keep the
        // proportions: at 360 by 68 the insets are 3.6 and 0.68. Only the drawing shrinks; the
        // widget and its click area do not.
        const double inset = r.width() * 0.01;
        r = r.adjusted(inset, inset * r.height() / r.width(), -inset, -inset * r.height() / r.width());
    }
    paintGlassButton(p, r, 12, hovered_, pressed, 0.03, 0.06, 0.35);
    const QRectF content = r.adjusted(12, 12, -12, -12);
    paintNucleoIcon(p, icon_, toQColor(iconColor_), QRectF(content.left(), content.top(), 32,
                                                           content.height()), 24);
    p.setPen(toQColor(Theme::System::label()));
    p.setFont(Theme::Typography::system(18, QFont::DemiBold));
    // The text starts after the 32 wide icon column and a gap of 12. The 70 taken from the width
    // is that 44 plus 26 on the right: the chevron's 14 and another gap of 12.
    const QRectF text(content.left() + 44, content.top(), content.width() - 70, content.height());
    // Title and subtitle meet at the middle: the title sits on the bottom of the upper half, the
    // subtitle hangs from 2 below the centre line.
    p.drawText(text.adjusted(0, 0, 0, -content.height() / 2), Qt::AlignLeft | Qt::AlignBottom,
               this->text());
    p.setPen(toQColor(Theme::System::secondaryLabel()));
    p.setFont(Theme::Typography::caption());
    p.drawText(text.adjusted(0, content.height() / 2 + 2, 0, 0), Qt::AlignLeft | Qt::AlignTop,
               subtitle_);
    QColor chevron = toQColor(Theme::System::secondaryLabel());
    // Multiplies the token's own alpha instead of replacing it, so a translucent label colour
    // stays in proportion.
    chevron.setAlphaF(chevron.alphaF() * 0.6);
    paintNucleoIcon(p, NucleoIcon::chevronRight, chevron,
                    QRectF(content.right() - 14, content.top(), 14, content.height()), 14);
}

SocialSignInButton::SocialSignInButton(Provider provider, const QString& title,
                                       std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), provider_(provider) {
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

// Does more than change the look: a disabled button takes no clicks either. The paint reads the
// enabled state, so there is no separate flag to keep in step.
void SocialSignInButton::setDisabledLook(bool disabled) {
    setEnabled(!disabled);
    update();
}

QSize SocialSignInButton::sizeHint() const {
    return {320, 40};
}

void SocialSignInButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}
void SocialSignInButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

void SocialSignInButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Set before anything is drawn, so the plate, the mark and the title all fade together.
    if (!isEnabled()) p.setOpacity(0.5);
    paintGlassButton(p, rect(), 8, hovered_, isDown(), 0.04, 0.08, 0.3);
    QFont font = Theme::Typography::system(16, QFont::Medium);
    p.setFont(font);
    // Measured with the font used for drawing, so that mark, gap and title can be centred as one
    // group. With a title 120 wide in a button of 320, the group is 146 wide, starts at 87, and
    // the title begins 26 further on, at 113.
    const int textWidth = QFontMetrics(font).horizontalAdvance(text());
    const double total = 18 + 8 + textWidth;
    const double left = (width() - total) / 2;
    const QRectF mark(left, (height() - 18) / 2.0, 18, 18);
    p.setRenderHint(QPainter::Antialiasing);
    if (provider_ == Provider::google) {
        // The four-coloured ring of the Google mark.
        const std::array<QColor, 4> colours{QColor(0xEA4335), QColor(0xFBBC05), QColor(0x34A853),
                                            QColor(0x4285F4)};
        for (int i = 0; i < 4; ++i) {
            p.setPen(QPen(colours[i], 3.2, Qt::SolidLine, Qt::FlatCap));
            // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock. The
            // quarters start at 45, 135, 225 and 315 degrees: red on top, yellow left, green
            // below, blue right. Flat caps keep each colour inside its quarter, and the inset of 2
            // leaves room for half the 3.2 pen.
            p.drawArc(mark.adjusted(2, 2, -2, -2), (45 + i * 90) * 16, 90 * 16);
        }
        p.setPen(QPen(colours[3], 3.2));
        // The bar runs from the centre to the ring's right side, in the blue of the quarter it
        // meets.
        p.drawLine(QPointF(mark.center().x(), mark.center().y()),
                   QPointF(mark.right() - 2, mark.center().y()));
    } else {
        // Any other provider gets a plain disc with a hole painted in the window's background
        // colour: 8 by 8 within the 18, set 1 above the centre.
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(Theme::System::label()));
        p.drawEllipse(mark);
        p.setBrush(toQColor(Theme::System::windowBackground()));
        p.drawEllipse(mark.adjusted(5, 4, -5, -6));
    }
    p.setPen(toQColor(Theme::System::label()));
    p.drawText(QRectF(left + 26, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft,
               text());
}

}  // namespace velto
