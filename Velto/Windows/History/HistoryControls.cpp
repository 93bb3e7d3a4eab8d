/*
 * Draws the history window's small controls: the search field with its clear button, the filter
 * chips, the sync button and two simpler kinds of button. The text buttons repeat the same fonts
 * and paddings in sizeHint and paintEvent, so the two have to be changed together. State changes
 * are stored and followed by a repaint, and colours are looked up while painting, so a new
 * appearance shows at the next paint. The focusable buttons pass key presses through one shared
 * function before QAbstractButton sees them. In the search field, typing and clearing report to
 * the callback, whereas setQuery only updates what is shown.
 */
#include "Velto/Windows/History/HistoryControls.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QTextDocument>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/MotionEffect.h"
#include "Velto/DesignSystem/NucleoIconView.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/Windows/History/HistoryQt.h"

namespace velto::history_view {

using core::NucleoIcon;
using core::Rgba;
namespace paint = velto::painting;

namespace {

// Gives a fractional width: callers add it to the paddings and round the sum up once, so the room
// reserved is not narrower than the text.
double advance(const QFont& font, const QString& text) {
    return QFontMetricsF(font).horizontalAdvance(text);
}

// The chips' border gradient: (start, end) colours by scheme and selection.
std::pair<Rgba, Rgba> chipBorder(bool dark, bool selected) {
    if (dark) return selected ? std::pair{Rgba::white(0.25), Rgba::white(0.08)}
                              : std::pair{Rgba::white(0.15), Rgba::white(0.03)};
    return selected ? std::pair{Rgba::black(0.15), Rgba::black(0.05)}
                    : std::pair{Rgba::black(0.1), Rgba::black(0.02)};
}

}  // namespace

// Returns true when the key is dealt with here and the base class must not see it. Return and
// Enter click, and are swallowed even on a disabled control. Space is ignored, which hands it to
// the parent widget, and the true result keeps QAbstractButton from pressing the button with it.
// With Shift, Ctrl or another modifier the result is false and the base class decides.
bool historyControlKey(QAbstractButton& control, QKeyEvent* event) {
    // Enter on the keypad carries KeypadModifier, so that one flag does not count.
    if ((event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (control.isEnabled()) control.click();
            return true;
        case Qt::Key_Space:
            event->ignore();
            return true;
        default:
            return false;
    }
}

SearchClearButton::SearchClearButton(std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QAbstractButton(parent), clock_(std::move(clock)) {
    setFixedSize(16, 16);
    setCursor(Qt::ArrowCursor);
    // Clicking it must leave the text cursor in the field.
    setFocusPolicy(Qt::NoFocus);
    setVisible(false);
    ticker_ = new RepaintTicker(this, [this] { return presence_.isAnimating(clock_->now()); });
}

// Entering shows the widget at once. Leaving keeps it visible while it shrinks, and paintEvent
// hides it at the first paint after the animation has ended.
void SearchClearButton::setPresent(bool present) {
    const auto now = clock_->now();
    if (present == presence_.isPresent()) return;
    presence_.setPresent(present, Theme::Animation::spring, now);
    // A button on its way out lets clicks through, so it cannot clear the field a second time.
    setAttribute(Qt::WA_TransparentForMouseEvents, !present);
    if (present) setVisible(true);
    ticker_->kick();
    update();
}

void SearchClearButton::paintEvent(QPaintEvent*) {
    const auto now = clock_->now();
    if (!presence_.isDrawn(now)) {
        hide();  // the leave has ended: the field takes its room back
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    applyMotion(p, presence_.frame(now), QRectF(rect()).center());
    paintNucleoIcon(p, NucleoIcon::circleXmark, toQColor(Theme::System::secondaryLabel()),
                    QRectF(rect()), 14);
}

class AnimatedSearchField::SearchIcon : public QWidget {
public:
    explicit SearchIcon(QWidget* parent) : QWidget(parent) { setFixedSize(14, 14); }
    // Whoever sets this calls update() as well: the plain field triggers no repaint.
    bool focused = false;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintNucleoIcon(p, NucleoIcon::searchContent,
                        toQColor(focused ? Theme::Colors::accent() : Theme::System::secondaryLabel()),
                        QRectF(rect()), 14);
    }
};

// `onEdit` is called without a check and must hold a function; `onFocus` may be empty.
AnimatedSearchField::AnimatedSearchField(const QString& placeholder,
                                         std::function<void(std::string)> onEdit,
                                         std::function<void(bool)> onFocus,
                                         std::shared_ptr<rt::Clock> clock, QWidget* parent)
    : QWidget(parent), onEdit_(std::move(onEdit)), onFocus_(std::move(onFocus)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    icon_ = new SearchIcon(this);
    row->addWidget(icon_);
    field_ = new QLineEdit(this);
    field_->setPlaceholderText(placeholder);
    field_->setFrame(false);
    field_->setAttribute(Qt::WA_MacShowFocusRect, false);
    field_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    // The focus goes to the inner QLineEdit, so this widget learns of it only by watching that
    // field's events.
    field_->installEventFilter(this);
    row->addWidget(field_, 1);
    clear_ = new SearchClearButton(std::move(clock), this);
    row->addWidget(clear_);
    // textEdited fires for the user's typing but not for setText or clear, so setQuery reports
    // nothing back and the clear handler below has to call onEdit_ itself.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
        clear_->setPresent(!text.isEmpty());
        onEdit_(text.toStdString());
    });
    connect(clear_, &QAbstractButton::clicked, this, [this] {
        field_->clear();
        clear_->setPresent(false);
        onEdit_(std::string());
    });
}

void AnimatedSearchField::setQuery(const std::string& query) {
    const auto text = QString::fromStdString(query);
    // Setting equal text would still move the cursor to the end and drop the undo history, so a
    // query that merely echoes the typing is left alone.
    if (field_->text() != text) field_->setText(text);
    clear_->setPresent(!text.isEmpty());
}

bool AnimatedSearchField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && event->type() == QEvent::FocusIn) focusChanged(true);
    if (watched == field_ && event->type() == QEvent::FocusOut) focusChanged(false);
    return QWidget::eventFilter(watched, event);
}

void AnimatedSearchField::focusChanged(bool focused) {
    if (focused == focused_) return;
    focused_ = focused;
    icon_->focused = focused;
    icon_->update();
    update();
    if (onFocus_) onFocus_(focused);
}

void AnimatedSearchField::paintEvent(QPaintEvent*) {
    // Qt's own placeholder is the text colour of its light palette at half strength: on the dark
    // field "Search transcriptions..." could not be read.
    const QColor placeholder = toQColor(Theme::Colors::textTertiary());
    // Compared first because setPalette asks for another repaint; setting it at every paint would
    // keep the field repainting.
    if (field_->palette().color(QPalette::PlaceholderText) != placeholder) {
        auto pal = field_->palette();
        pal.setColor(QPalette::PlaceholderText, placeholder);
        field_->setPalette(pal);
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    // Without focus the field is drawn 1 % smaller about its centre: a rectangle 298 wide loses
    // 1.49 on each side and becomes 295.02 wide.
    if (!focused_) r = r.adjusted(r.width() * 0.005, r.height() * 0.005, -r.width() * 0.005, -r.height() * 0.005);
    const auto shape = paint::roundedRect(r, 12);
    p.fillPath(shape, toQColor(Theme::Materials::panel()));
    paintLayeredInnerShadow(p, shape, focused_ ? 0.6 : 0.8, AppearanceResolver::current());
    if (focused_)
        paint::strokeInside(p, r, 12, QBrush(toQColor(Theme::Colors::accent().opacity(0.5))), 1.5);
}

FilterChip::FilterChip(std::optional<FilterOption> option, QWidget* parent)
    : QAbstractButton(parent), option_(option) {
    setText(option ? qs(rt::rawValue(*option)) : QStringLiteral("Stats"));
    setCursor(Qt::PointingHandCursor);
    // Tab reaches it; a click leaves the focus where it was (the search field's).
    setFocusPolicy(Qt::TabFocus);
    // A filter is checked while it is the one applied, so a screen reader says which is.
    setCheckable(option.has_value());
}

void FilterChip::keyPressEvent(QKeyEvent* e) {
    if (!historyControlKey(*this, e)) QAbstractButton::keyPressEvent(e);
}

// Painting goes by `selected_`; the checked state is set along with it for assistive tools.
void FilterChip::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    if (isCheckable()) setChecked(selected);
    update();
}

QSize FilterChip::sizeHint() const {
    const QFontMetricsF fm(Theme::Typography::caption());
    // Icon 12, gap 2, text and 16 of padding, then 2 across and 1 down for the inset paintEvent
    // takes off. Text 40.3 wide and 14 high gives ceil(70.3) + 2 = 73 by ceil(22) + 1 = 23.
    return QSize(static_cast<int>(std::ceil(12 + 2 + fm.horizontalAdvance(text()) + 16)) + 2,
                 static_cast<int>(std::ceil(std::max(12.0, fm.height()) + 8)) + 1);
}

void FilterChip::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void FilterChip::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

void FilterChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = core::isDark(AppearanceResolver::current());
    QRectF r = QRectF(rect()).adjusted(1, 0.5, -1, -0.5);
    // The frame holds the hovered size; at rest the chip is 3 % smaller about its centre.
    if (!hovered_) r = r.adjusted(r.width() * 0.015, r.height() * 0.015, -r.width() * 0.015, -r.height() * 0.015);
    const auto shape = paint::capsule(r);
    p.fillPath(shape, selected_ ? toQColor(Theme::Colors::Brand::deepSage())
                                : toQColor(Theme::Materials::ultraThin()));
    paintSpecularHighlight(p, shape, r, selected_ ? 0.3 : hovered_ ? 0.4 : 0.25);
    const auto [from, to] = chipBorder(dark, selected_);
    paint::strokeInside(p, r, r.height() / 2,
                        QBrush(paint::gradient(r.topLeft(), r.bottomRight(), {{0, from}, {1, to}})), 0.5);
    const QColor fg = selected_ ? QColor(Qt::white) : toQColor(Theme::System::label());
    const QFont font = Theme::Typography::caption();
    const double w = 12 + 2 + advance(font, text());
    // Icon, gap and text are centred as one block: with the centre at 36.5 and a text 40.3 wide, w
    // is 54.3, the icon starts at 9.35 and the text at 23.35.
    double x = r.center().x() - w / 2;
    paintNucleoIcon(p, option_ ? chipIcon(*option_) : NucleoIcon::chart, fg,
                    QRectF(x, r.center().y() - 6, 12, 12), 12);
    p.setFont(font);
    p.setPen(fg);
    p.drawText(QRectF(x + 14, r.top(), w, r.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

SyncStatusButton::SyncStatusButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    // Applies an empty model, so the text, tooltip and enabled state agree with `model_` from the
    // start.
    setModel({});
}

void SyncStatusButton::keyPressEvent(QKeyEvent* e) {
    if (!historyControlKey(*this, e)) QAbstractButton::keyPressEvent(e);
}

void SyncStatusButton::setModel(SyncButton model) {
    model_ = std::move(model);
    setText(qs(model_.text));
    // A tooltip that looks like markup is read as markup; the sync error is the server's text.
    const auto tip = qs(model_.tooltip);
    setToolTip(Qt::mightBeRichText(tip) ? Qt::convertFromPlainText(tip) : tip);
    setEnabled(model_.enabled);
    // The size hint depends on the text and the badge, so the layout has to ask for it again.
    updateGeometry();
    update();
}

QSize SyncStatusButton::sizeHint() const {
    // The sums mirror the steps of paintEvent. A text 60 wide needs 8 + 14 + 6 + 60 + 8 = 96; a
    // badge text 10 wide adds 6 + 10 + 8 = 24, making 120.
    double w = 8 + 14 + 6 + advance(Theme::Typography::body(), text()) + 8;
    if (model_.badge) w += 6 + advance(Theme::Typography::caption2(), qs(*model_.badge)) + 8;
    return QSize(static_cast<int>(std::ceil(w)), 26);
}

void SyncStatusButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.fillPath(paint::roundedRect(r, 6),
               toQColor(isDown() ? Theme::Colors::subtleFillStrong() : Theme::Colors::subtleFill()));
    // Set after the background is filled, so only the indicator, text and badge fade when
    // disabled.
    if (!isEnabled()) p.setOpacity(0.6);
    double x = 8;
    const QRectF indicator(x, r.center().y() - 7, 14, 14);
    using I = SyncButton::Indicator;
    switch (model_.indicator) {
        case I::spinner:
            p.setPen(QPen(toQColor(Theme::System::secondaryLabel()), 1.5, Qt::SolidLine, Qt::RoundCap));
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock:
            // this one starts at twelve and runs clockwise over 270 degrees, leaving the upper
            // left quarter open.
            p.drawArc(indicator.adjusted(3.5, 3.5, -3.5, -3.5), 90 * 16, -270 * 16);
            break;
        case I::warning:
            paintNucleoIcon(p, NucleoIcon::alertWarning, toQColor(Theme::System::orange()), indicator, 14);
            break;
        case I::synced:
            paintNucleoIcon(p, NucleoIcon::circleCheck, toQColor(Theme::System::green()), indicator, 14);
            break;
        case I::idle:
            paintNucleoIcon(p, NucleoIcon::arrowRotateClockwise, toQColor(Theme::System::label()),
                            indicator, 14);
            break;
    }
    x += 14 + 6;
    p.setFont(Theme::Typography::body());
    p.setPen(toQColor(Theme::System::label()));
    const double tw = advance(Theme::Typography::body(), text());
    p.drawText(QRectF(x, r.top(), tw + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    x += tw + 6;
    if (model_.badge) {
        const QString badge = qs(*model_.badge);
        const QFont font = Theme::Typography::caption2();
        const QFontMetricsF fm(font);
        // For the same text of 60 and badge of 10, x is 8 + 20 + 60 + 6 = 94 and the capsule is 18
        // wide; it ends at 112, which leaves the 8 of padding on the right.
        const QRectF capsule(x, r.center().y() - (fm.height() + 4) / 2,
                             fm.horizontalAdvance(badge) + 8, fm.height() + 4);
        p.fillPath(paint::capsule(capsule), toQColor(Theme::System::orange()));
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(capsule, Qt::AlignCenter, badge);
    }
}

IconLabelButton::IconLabelButton(NucleoIcon icon, const QString& title, double iconSize,
                                 double spacing, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), iconSize_(iconSize), spacing_(spacing) {
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void IconLabelButton::keyPressEvent(QKeyEvent* e) {
    if (!historyControlKey(*this, e)) QAbstractButton::keyPressEvent(e);
}

QSize IconLabelButton::sizeHint() const {
    const QFontMetricsF fm(Theme::Typography::body());
    // The 8 is 4 on each side, the left half being the x at which the icon is painted. With an
    // icon of 14, spacing 6 and a text 50 wide the hint is 78, and the text runs from 24 to 74.
    return QSize(static_cast<int>(std::ceil(iconSize_ + spacing_ + fm.horizontalAdvance(text()) + 8)),
                 static_cast<int>(std::ceil(std::max(iconSize_, fm.height()) + 6)));
}

void IconLabelButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.5);
    if (isDown()) p.fillPath(paint::roundedRect(QRectF(rect()), 6), toQColor(Theme::Colors::subtleFill()));
    const QColor c = destructive_ ? toQColor(Theme::System::red()) : toQColor(Theme::System::label());
    const QRectF r(rect());
    paintNucleoIcon(p, icon_, c, QRectF(4, r.center().y() - iconSize_ / 2, iconSize_, iconSize_),
                    iconSize_);
    p.setFont(Theme::Typography::body());
    p.setPen(c);
    p.drawText(QRectF(4 + iconSize_ + spacing_, 0, r.width(), r.height()),
               Qt::AlignLeft | Qt::AlignVCenter, text());
}

PlainTextButton::PlainTextButton(const QString& title, QFont font, QWidget* parent)
    : QAbstractButton(parent) {
    setText(title);
    // Stored as the widget's font, which both sizeHint and paintEvent read back, so measured and
    // drawn text match.
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void PlainTextButton::keyPressEvent(QKeyEvent* e) {
    if (!historyControlKey(*this, e)) QAbstractButton::keyPressEvent(e);
}

QSize PlainTextButton::sizeHint() const {
    const QFontMetricsF fm(font());
    // Centred drawing splits the spare 8 and 4 into 4 at each side and 2 above and below.
    return {static_cast<int>(std::ceil(fm.horizontalAdvance(text()))) + 8,
            static_cast<int>(std::ceil(fm.height())) + 4};
}

void PlainTextButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isDown()) p.setOpacity(0.6);
    p.setFont(font());
    p.setPen(toQColor(Theme::System::label()));
    p.drawText(QRectF(rect()), Qt::AlignCenter, text());
}

}  // namespace velto::history_view
