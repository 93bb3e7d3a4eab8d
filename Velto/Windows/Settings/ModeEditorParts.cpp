/*
 * Paints the cards, divider, buttons, text panel and examples section of an editing sheet. Most
 * surfaces follow one recipe: a rounded shape of radius 8 filled with a material, light or shadow
 * over it, a gradient rim, then the content, with colours resolved for the scheme current at paint
 * time. SpringButton owns the size animation: pointer and enabled events set flags or trigger
 * rescale, which turns the flags into a target size. Its subclasses only paint the face and use
 * the hover state for brighter colours. Paddings added up in a sizeHint are relied on by the
 * matching paintEvent, so the two change together.
 */
#include "Velto/Windows/Settings/ModeEditorParts.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <cmath>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/TokenColors.h"

namespace velto {

using core::Rgba;

// `first` and `second` are the opacities of white at the top left and bottom right corners, with a
// diagonal fade between them.
void paintRim(QPainter& p, const QRectF& r, double radius, double first, double second,
              double width) {
    painting::strokeInside(
        p, r, radius,
        painting::gradient(r.topLeft(), r.bottomRight(),
                           {{0, Rgba::white(first)}, {1, Rgba::white(second)}}),
        width);
}

// The label has no parent yet; it gets one when the caller adds it to a widget's layout. Plain
// text format makes markup characters in `text` show literally.
QLabel* captionNote(const QString& text) {
    auto* note = new QLabel(text);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setFont(Theme::Typography::caption());
    setTokenTextColor(note, Theme::Colors::textSecondary());
    return note;
}

EditorCard::EditorCard(QWidget* parent) : QFrame(parent) {}

// QFrame's own painting is not called, so a frame shape set on a card would not show. The fill
// goes first, since the highlight and rim are thin layers of light over it.
void EditorCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto scheme = AppearanceResolver::current();
    const QRectF r(rect());
    const QPainterPath shape = painting::roundedRect(r, 8);
    p.fillPath(shape, toQColor(Theme::Materials::ultraThin(), scheme));
    paintSpecularHighlight(p, shape, r, 0.2);
    paintRim(p, r, 8, 0.1, 0.02, 0.5);
}

SheetDivider::SheetDivider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SheetDivider::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), toQColor(Theme::System::separator()));
}

// `clock` drives the scale's animation. 1.02, the third argument, is also the largest target
// rescale asks for, so a bigger hover size has to be changed in both places.
SpringButton::SpringButton(const QString& title, std::shared_ptr<rt::Clock> clock,
                           QWidget* parent)
    : QPushButton(title, parent) {
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    scale_ = std::make_unique<PaintScale>(*this, std::move(clock), 1.02);
}

SpringButton::~SpringButton() {
    // Members are destroyed before the QWidget base, which would otherwise delete the effect only
    // after scale_ is gone.
    setGraphicsEffect(nullptr);  // it reads the scale while it draws
}

// Pressed wins over hovered: 0.97 while held, 1.02 when hovered and enabled, else 1.0. Callers
// update the flags first, as the target is worked out from them here.
void SpringButton::rescale(const core::Animation& animation) {
    const double target = pressed_ ? 0.97 : hovered_ && isEnabled() ? 1.02 : 1.0;
    scale_->animateTo(target, animation);
    update();
}

// The hover flag moves with the press spring and the press flag with the hover spring.
void SpringButton::enterEvent(QEnterEvent* event) {
    // Noted even while the button is disabled. rescale does the enabled check, so a button that
    // becomes enabled under a resting pointer can grow without a new enter event.
    hovered_ = true;
    rescale(Theme::Animation::Interactive::press);
    QPushButton::enterEvent(event);
}

void SpringButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    rescale(Theme::Animation::Interactive::press);
    QPushButton::leaveEvent(event);
}

void SpringButton::mousePressEvent(QMouseEvent* event) {
    // Only the left button counts, as only it clicks a QPushButton.
    if (isEnabled() && event->button() == Qt::LeftButton) {
        pressed_ = true;
        rescale(Theme::Animation::Interactive::hover);
    }
    QPushButton::mousePressEvent(event);
}

// The press ends wherever the pointer is by then.
void SpringButton::mouseReleaseEvent(QMouseEvent* event) {
    // The flag is cleared before the base class handles the release, because that is where clicked
    // is emitted: its handlers find the button already on its way back.
    if (pressed_ && event->button() == Qt::LeftButton) {
        pressed_ = false;
        rescale(Theme::Animation::Interactive::hover);
    }
    QPushButton::mouseReleaseEvent(event);
}

// Neither flag changes here; the same flags give another target once isEnabled() differs.
void SpringButton::changeEvent(QEvent* event) {
    // Disabled under the pointer it stands at its size; enabled again, it grows.
    if (event->type() == QEvent::EnabledChange) rescale(Theme::Animation::Interactive::press);
    QPushButton::changeEvent(event);
}

SkeuomorphicButton::SkeuomorphicButton(const QString& title, Style style,
                                       std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : SpringButton(title, std::move(clock), parent), style_(style) {
    setFont(Theme::Typography::body(style == Style::primary ? QFont::Medium : QFont::Normal));
}

// Leaves 16 pixels at each side of the text and 8 above and below. Rounding up before adding keeps
// a fractional width from cutting the last letter: 80.3 gives 81 + 32 = 113.
QSize SkeuomorphicButton::sizeHint() const {
    const QFontMetricsF fm(font());
    return {int(std::ceil(fm.horizontalAdvance(text()))) + 32, int(std::ceil(fm.height())) + 16};
}

void SkeuomorphicButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Set before the first layer, so a disabled button fades as a whole, text included.
    p.setOpacity(isEnabled() ? 1.0 : 0.5);
    const auto scheme = AppearanceResolver::current();
    const bool primary = style_ == Style::primary;
    const QRectF r(rect());
    const QPainterPath shape = painting::roundedRect(r, 8);
    p.fillPath(shape, toQColor(primary ? Theme::Colors::accent() : Theme::Materials::ultraThin(),
                               scheme));
    const bool hovered = isHovered();
    paintSpecularHighlight(p, shape, r, hovered ? 0.5 : 0.35);
    // The rim is stronger in the primary style and on hover; the first value is for the top left,
    // the second for the bottom right.
    const double first = primary ? (hovered ? 0.35 : 0.25) : (hovered ? 0.2 : 0.12);
    const double second = primary ? (hovered ? 0.1 : 0.05) : (hovered ? 0.06 : 0.03);
    paintRim(p, r, 8, first, second, primary ? 1 : 0.5);
    if (showsBevel()) paintBeveledEdge(p, r, 8, 0.3, scheme);
    p.setFont(font());
    p.setPen(primary ? QColor(Qt::white) : toQColor(Theme::System::label(), scheme));
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, text());
}

CreateModeButton::CreateModeButton(std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : SpringButton(QStringLiteral("Create Custom Mode"), std::move(clock), parent) {
    setFont(Theme::Typography::body());
}

namespace {
// Shared by sizeHint and paintEvent, so the room reserved for the icon and the place where the
// text starts stay in step.
constexpr double createIcon = 16, createSpacing = 8;
}  // namespace

// Text 120.4 wide gives ceil(16 + 8 + 120.4) + 24 = 169. paintEvent takes 12 off each side and 24
// for icon and gap, which leaves 121 for the text.
QSize CreateModeButton::sizeHint() const {
    const QFontMetricsF fm(font());
    return {int(std::ceil(createIcon + createSpacing + fm.horizontalAdvance(text()))) + 24,
            int(std::ceil(std::max(fm.height(), createIcon))) + 16};
}

void CreateModeButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto scheme = AppearanceResolver::current();
    const bool hovered = isHovered();
    const auto& accent = Theme::Colors::accent();
    const QRectF r(rect());
    const QPainterPath shape = painting::roundedRect(r, 8);
    p.fillPath(shape, toQColor(Theme::Materials::ultraThin(), scheme));
    // The accent is a thin tint over the material, doubled on hover from 0.06 to 0.12, so the
    // material still shows through.
    p.fillPath(shape, toQColor(accent.opacity(hovered ? 0.12 : 0.06), scheme));
    paintSpecularHighlight(p, shape, r, hovered ? 0.4 : 0.3);
    // The gradient stops need plain colours, so the accent is resolved for the scheme before its
    // opacity is varied.
    const auto tone = accent.resolve(scheme);
    painting::strokeInside(p, r, 8,
                           painting::gradient(r.topLeft(), r.bottomRight(),
                                              {{0, tone.opacity(hovered ? 0.5 : 0.3)},
                                               {1, tone.opacity(hovered ? 0.2 : 0.1)}}),
                           1);
    const QColor ink = toQColor(accent, scheme);
    const QRectF content = r.adjusted(12, 8, -12, -8);
    paintNucleoIcon(p, core::NucleoIcon::circlePlus, ink,
                    QRectF(content.left(), content.center().y() - createIcon / 2, createIcon,
                           createIcon),
                    createIcon);
    p.setFont(font());
    p.setPen(ink);
    p.drawText(content.adjusted(createIcon + createSpacing, 0, 0, 0),
               Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
}

IconOnlyButton::IconOnlyButton(core::NucleoIcon icon, double size, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), size_(size) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// An icon of size 14 gives a square of 22, 4 pixels free on each side. A fractional size is
// rounded up first.
QSize IconOnlyButton::sizeHint() const {
    const int side = int(std::ceil(size_)) + 8;  // room for the focus ring around the icon
    return {side, side};
}

void IconOnlyButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintNucleoIcon(p, icon_, toQColor(Theme::System::secondaryLabel()), QRectF(rect()), size_);
}

// Adding the field to this layout makes it a child of the panel, which then deletes it along with
// itself. The field must therefore be on the heap, and whoever else holds it must not use it after
// the panel is gone.
InstructionsPanel::InstructionsPanel(QPlainTextEdit& field, QWidget* parent) : QWidget(parent) {
    auto* inside = new QVBoxLayout(this);
    inside->setContentsMargins(8, 8, 8, 8);
    field.setFrameShape(QFrame::NoFrame);
    // The panel's layers show through the field.
    field.viewport()->setAutoFillBackground(false);
    field.setAutoFillBackground(false);
    field.setFont(Theme::Typography::body());
    // Its lines scroll inside it: the sheet's sections scroll already.
    field.setFixedHeight(120);
    inside->addWidget(&field);
}

void InstructionsPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto scheme = AppearanceResolver::current();
    const QRectF r(rect());
    const QPainterPath shape = painting::roundedRect(r, 8);
    p.fillPath(shape, toQColor(Theme::Materials::panel(), scheme));
    // The shadow lies over the fill and under the rim, which makes the panel look sunk in where
    // the cards look raised.
    paintLayeredInnerShadow(p, shape, 0.7, scheme);
    // Lit from below: the reverse of the cards' rim.
    painting::strokeInside(
        p, r, 8,
        painting::gradient(r.bottomRight(), r.topLeft(),
                           {{0, Rgba::white(0.08)}, {1, Rgba::white(0.02)}}),
        0.5);
}

namespace {

// The disclosure's title: a chevron, pointing down while open, and "Examples", in the caption
// type. Space, Return or a click opens or closes it.
class DisclosureToggle final : public QAbstractButton {
public:
    explicit DisclosureToggle(const QString& title) {
        setText(title);
        // The checked state is the open state: a click flips it, and toggled reports it to
        // ExamplesDisclosure.
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFont(Theme::Typography::caption());
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // The chevron takes 2 to 10 and the text starts at 14, so a width of text + 16 leaves 2 pixels
    // at the right.
    QSize sizeHint() const override {
        const QFontMetricsF fm(font());
        return {int(std::ceil(chevron + 4 + fm.horizontalAdvance(text()))) + 4,
                int(std::ceil(std::max(fm.height(), chevron))) + 4};
    }

protected:
    // Return and Enter are handled here, and other keys, Space among them, go to the base class.
    // The keypad modifier is masked out because the keypad's Enter carries it; with Ctrl, Shift or
    // Alt the key is left to the base class.
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) &&
            (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // Repeats of a held key are swallowed without a click, or the section would flap open
            // and shut. Returning without the base class leaves the event accepted, so it doesn't
            // travel on to the parent, where a dialog could press its default button.
            if (!event->isAutoRepeat()) click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink = toQColor(Theme::Colors::textSecondary());
        const QRectF mark(2, (height() - chevron) / 2, chevron, chevron);
        paintNucleoIcon(p, isChecked() ? core::NucleoIcon::chevronDown : core::NucleoIcon::chevronRight,
                        ink, mark, chevron);
        p.setFont(font());
        p.setPen(ink);
        p.drawText(QRectF(mark.right() + 4, 0, width() - mark.right() - 4, height()),
                   Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
    }

private:
    static constexpr double chevron = 8;
};

struct Example {
    const char* title;
    const char* text;
};
// Each entry becomes one card, in this order. The strings are read as UTF-8.
constexpr Example examples[] = {
    {"Technical Writing",
     "Use formal language. Preserve all technical terms exactly. Format code references with "
     "backticks. Use complete sentences."},
    {"Meeting Notes",
     "Use bullet points for action items. Include speaker names when mentioned. Keep it concise "
     "but capture key decisions."},
    {"Creative Writing",
     "Preserve creative expression and stylistic choices. Don't over-correct informal language. "
     "Maintain the speaker's unique voice."},
};

}  // namespace

// Builds all the cards up front, so opening and closing only shows or hides content_ and never
// rebuilds it.
ExamplesDisclosure::ExamplesDisclosure(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    toggle_ = new DisclosureToggle(QStringLiteral("Examples"));
    toggle_->setObjectName(QStringLiteral("examples"));
    column->addWidget(toggle_, 0, Qt::AlignLeft);
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("exampleCards"));
    auto* cards = new QVBoxLayout(content_);
    cards->setContentsMargins(0, 8, 0, 0);
    cards->setSpacing(8);
    QFont semibold = Theme::Typography::caption();
    semibold.setWeight(QFont::DemiBold);
    for (const auto& example : examples) {
        auto* card = new EditorCard;
        card->setObjectName(QStringLiteral("exampleCard"));
        auto* lines = new QVBoxLayout(card);
        lines->setContentsMargins(8, 8, 8, 8);
        lines->setSpacing(4);
        auto* title = new QLabel(QString::fromUtf8(example.title));
        title->setObjectName(QStringLiteral("exampleTitle"));
        title->setTextFormat(Qt::PlainText);
        title->setFont(semibold);
        lines->addWidget(title);
        auto* text = captionNote(QString::fromUtf8(example.text));
        text->setObjectName(QStringLiteral("exampleText"));
        lines->addWidget(text);
        cards->addWidget(card);
    }
    // Hidden explicitly to match the unchecked toggle; otherwise the cards would appear together
    // with the parent. From here on the connection below keeps the two in step.
    content_->hide();
    column->addWidget(content_);
    connect(toggle_, &QAbstractButton::toggled, content_, &QWidget::setVisible);
}

// Asks the toggle and not content_, whose isVisible() would also be false while the sheet around
// it is hidden.
bool ExamplesDisclosure::isExpanded() const {
    return toggle_->isChecked();
}

}  // namespace velto
