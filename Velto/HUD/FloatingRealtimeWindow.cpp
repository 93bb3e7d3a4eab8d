/*
 * Builds and drives a small floating panel for a realtime conversation: an inner view that draws
 * the card and its texts, and a frameless window that places, fades and drags it. Each store
 * notification runs the view's render(), which sets texts and visibility and then has fitTexts()
 * cut the longer texts to the space left; button presses go back to the store as actions. The
 * window is larger than the card by a shadow margin on each side, so position(), frame(), painting
 * and dragging all convert between the two. Showing and hiding share one alpha fade and one
 * delayed task, and callbacks that may run late check alive_ before they touch the window.
 */
#include "Velto/HUD/FloatingRealtimeWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <tuple>

#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/GlassButton.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/DesignSystem/ScreenPlacement.h"
#include "Velto/DesignSystem/Surfaces.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/DesignSystem/TokenColors.h"
#include "Velto/HUD/HudLiveViews.h"
#include "Velto/HUD/HudWindowShape.h"

namespace velto {

namespace M = RealtimePanelModel;
using RCF = RealtimeConversationFeature;

namespace {

// Shared by the view's painting and the window's cardShape(), so the drawn card, the window's
// shape, the shadow and the area that can be dragged keep the same corners.
constexpr double kCornerRadius = 20;
// The window's margin is computed from these same values that draw the shadow; changing them
// resizes the window around the card.
constexpr double kShadowRadius = 18, kShadowY = 10;

// The opacity multiplies the alpha the colour already has: 0.5 at opacity 0.9 gives 0.45. The
// result is a fixed string, so it has to be built again when the appearance changes.
QString colorStyle(const core::DynamicColor& color, double opacity) {
    QColor c = toQColor(color);
    c.setAlphaF(c.alphaF() * opacity);
    return QStringLiteral("color: rgba(%1, %2, %3, %4);")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alphaF());
}

// The button is the connection's context object, so the handler goes away with it. It refuses
// keyboard focus, so a click does not move the focus to it.
QAbstractButton* button(const QString& title, ButtonSize size, bool accented, const char* name,
                        std::function<void()> onPress, QWidget* parent) {
    auto* b = new GlassButton(title, size, accented, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFocusPolicy(Qt::NoFocus);
    QObject::connect(b, &QAbstractButton::clicked, b, std::move(onPress));
    return b;
}

}  // namespace

// Creates all the widgets once; render() later only changes their texts and visibility. Each label
// has to be made before restyle() runs at the end, since that call gives them their first colours.
FloatingRealtimeContentView::FloatingRealtimeContentView(Store store, VoiceApproval voiceApproval,
                                                         QWidget* parent)
    : QWidget(parent), store_(std::move(store)), voiceApproval_(std::move(voiceApproval)) {
    // The action is copied into the closure, so a button sends the same payload-free action at
    // each press.
    auto send = [this](RCF::Action a) { return [this, a] { store_.send(a); }; };
    auto label = [this](const QFont& font, const core::DynamicColor& color, QWidget* parent,
                        double opacity = 1) {
        auto* l = new QLabel(parent);
        // Window titles, what was heard and the server's texts: never read as markup.
        l->setTextFormat(Qt::PlainText);
        l->setFont(font);
        // Only the address of the colour token is kept, and restyle() reads it again later. Pass
        // tokens that outlive the view, never a temporary.
        tints_.push_back({l, &color, opacity});
        return l;
    };
    auto* root = new QVBoxLayout(this);
    root_ = root;
    root->setContentsMargins(12, 12, 12, 12);
    root->setSpacing(12);

    auto* header = new QHBoxLayout;
    header_ = header;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(4);
    auto* name = label(Theme::Typography::headline(), Theme::System::label(), this);
    name->setText(QStringLiteral("Velto"));
    nameRow->addWidget(name);
    beta_ = label(Theme::Typography::caption(), Theme::System::secondaryLabel(), this);
    beta_->setObjectName(QStringLiteral("betaBadge"));
    beta_->setText(QStringLiteral("Beta"));
    nameRow->addWidget(beta_);
    nameRow->addStretch();
    titles->addLayout(nameRow);
    context_ = label(Theme::Typography::caption(), Theme::System::secondaryLabel(), this);
    context_->setObjectName(QStringLiteral("contextLine"));
    titles->addWidget(context_);
    header->addLayout(titles);
    header->addStretch();
    phase_ = label(Theme::Typography::caption(), Theme::System::secondaryLabel(), this);
    phase_->setObjectName(QStringLiteral("phaseLabel"));
    header->addWidget(phase_, 0, Qt::AlignTop);
    root->addLayout(header);

    conversation_ = new QWidget(this);
    conversation_->setObjectName(QStringLiteral("conversation"));
    auto* conversation = new QVBoxLayout(conversation_);
    conversation->setContentsMargins(0, 0, 0, 0);
    conversation->setSpacing(8);
    status_ = label(Theme::Typography::body(), Theme::System::label(), conversation_);
    status_->setObjectName(QStringLiteral("statusLine"));
    status_->setWordWrap(true);
    conversation->addWidget(status_);
    meter_ = new BarWaveformView(Theme::Colors::accent(), {3, 2, 2.6}, true, conversation_);
    meter_->setObjectName(QStringLiteral("levelMeter"));
    meter_->setFixedHeight(28);
    conversation->addWidget(meter_);
    partial_ = label(Theme::Typography::caption(), Theme::System::secondaryLabel(), conversation_);
    partial_->setObjectName(QStringLiteral("partialSubtitle"));
    partial_->setWordWrap(true);
    conversation->addWidget(partial_);
    failure_ = label(Theme::Typography::caption(), Theme::System::orange(), conversation_);
    failure_->setObjectName(QStringLiteral("failureMessage"));
    failure_->setWordWrap(true);
    conversation->addWidget(failure_);
    conversation->addStretch();
    // This section and the hand-off below have the same stretch, and render() shows exactly one of
    // them, so the visible one gets all the height between the header and the button row.
    root->addWidget(conversation_, 1);

    handoff_ = new QWidget(this);
    handoff_->setObjectName(QStringLiteral("handoff"));
    auto* handoff = new QVBoxLayout(handoff_);
    handoff->setContentsMargins(0, 0, 0, 0);
    // fitTexts() counts on this spacing, and on the equal one in the conversation section, through
    // its own gap constant; change them together.
    handoff->setSpacing(8);
    handoffTitle_ = label(Theme::Typography::headline(), Theme::System::label(), handoff_);
    handoffTitle_->setObjectName(QStringLiteral("handoffTitle"));
    handoff->addWidget(handoffTitle_);
    handoffPrompt_ = label(Theme::Typography::body(), Theme::System::label(), handoff_, 0.9);
    handoffPrompt_->setObjectName(QStringLiteral("handoffPrompt"));
    handoffPrompt_->setWordWrap(true);
    handoffPrompt_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    handoff->addWidget(handoffPrompt_, 1);
    handoffHint_ = label(Theme::Typography::caption(), Theme::System::secondaryLabel(), handoff_);
    handoffHint_->setObjectName(QStringLiteral("handoffHint"));
    handoff->addWidget(handoffHint_);
    root->addWidget(handoff_, 1);

    auto* buttons = new QHBoxLayout;
    buttons_ = buttons;
    keepTalking_ = button(QStringLiteral("Keep Talking"), ButtonSize::small, false,
                          "keepTalkingButton", send(RCF::rejectHandoff{}), this);
    interrupt_ = button(QStringLiteral("Interrupt"), ButtonSize::regular, true, "interruptButton",
                        send(RCF::interruptAssistant{}), this);
    // A plain label inside the button row, shown and hidden by the same rule as the buttons. Its
    // margins give the text padding similar to a button's.
    live_ = label(Theme::Typography::caption(), Theme::System::secondaryLabel(), this);
    live_->setText(QStringLiteral("Live"));
    live_->setContentsMargins(12, 8, 12, 8);
    insert_ = button(QStringLiteral("Insert"), ButtonSize::regular, true, "insertButton",
                     send(RCF::approveHandoff{}), this);
    endSession_ = button(QStringLiteral("End Session"), ButtonSize::small, false,
                         "endSessionButton", send(RCF::stopRequested{}), this);
    buttons->addWidget(keepTalking_);
    buttons->addWidget(interrupt_);
    buttons->addWidget(live_);
    buttons->addStretch();
    buttons->addWidget(insert_);
    buttons->addWidget(endSession_);
    root->addLayout(buttons);

    restyle();
    drawnIn_ = AppearanceResolver::current();
    // Subscribed only after all the widgets exist, because render() touches nearly all of them.
    // The direct call that follows fills the view from the present state without waiting for a
    // change.
    subscription_ = store_.observe([this](const RCF::State&) { render(); });
    render();
}

void FloatingRealtimeContentView::restyle() {
    // Replaces each label's whole style sheet. The badge's extra rules are appended after this
    // loop, so they are neither lost here nor piled up when restyle() runs again.
    for (const auto& t : tints_) t.label->setStyleSheet(colorStyle(*t.color, t.opacity));
    // The badge on a capsule of the primary colour at 8%, padded 6 across and 2 down.
    QColor fill = toQColor(Theme::System::label());
    fill.setAlphaF(fill.alphaF() * 0.08);
    // The 4 is the padding of 2 above and 2 below. With a font height of 15 the badge is 19 high
    // and its radius 19 / 2 = 9; the integer division keeps the radius from exceeding half the
    // height.
    const int height = beta_->fontMetrics().height() + 4;
    beta_->setFixedHeight(height);
    beta_->setStyleSheet(beta_->styleSheet() +
                         QStringLiteral(" background-color: rgba(%1, %2, %3, %4);"
                                        " border-radius: %5px; padding: 2px 6px;")
                             .arg(fill.red())
                             .arg(fill.green())
                             .arg(fill.blue())
                             .arg(fill.alphaF())
                             .arg(height / 2));
}

// Runs in full at each state change, so it has to stay cheap. The order matters: fitTexts() comes
// last because it reads the hint's text and depends on which labels and buttons are visible.
void FloatingRealtimeContentView::render() {
    const auto& s = store_.state();
    context_->setText(QString::fromStdString(M::contextLine(s.currentContextSnapshot)));
    phase_->setText(QString::fromStdString(M::phaseLabel(s.phase)));
    const bool pending = s.pendingHandoff.has_value();
    handoff_->setVisible(pending);
    conversation_->setVisible(!pending);
    if (pending) {
        // Asked at each render while a hand-off is pending, so the hint follows a changed answer.
        // A missing callback counts as no.
        handoffHint_->setText(
            QString::fromStdString(M::handoffHint(voiceApproval_ && voiceApproval_())));
    }
    // The levels are the last ones heard: once the session has failed or ended, nobody is heard.
    const bool hearing =
        s.phase != RealtimeConversationPhase::idle && s.phase != RealtimeConversationPhase::error;
    // The zeros keep the number of levels, so the meter falls flat without its input changing
    // size.
    meter_->setLevels(hearing ? s.audioLevels : std::vector<double>(s.audioLevels.size(), 0.0));
    meter_->setRecording(hearing);
    // Hidden rather than left blank: a hidden label takes neither height nor spacing in the
    // layout, which leaves more lines to the status text.
    partial_->setVisible(!s.userPartialSubtitle.empty());
    failure_->setVisible(s.failureMessage.has_value());
    const auto row = M::buttonRow(s);
    auto shows = [&](M::Button b) { return std::find(row.begin(), row.end(), b) != row.end(); };
    keepTalking_->setVisible(shows(M::Button::keepTalking));
    insert_->setVisible(shows(M::Button::insert));
    interrupt_->setVisible(shows(M::Button::interrupt));
    live_->setVisible(shows(M::Button::live));
    endSession_->setVisible(shows(M::Button::endSession));
    fitTexts();
}

// Called after each render and each resize. It works out the free height itself from size hints
// instead of reading the labels' current geometry, which the layout may not have updated yet.
void FloatingRealtimeContentView::fitTexts() {
    const auto& s = store_.state();
    const auto margins = root_->contentsMargins();
    const int width = this->width() - margins.left() - margins.right();
    // The middle section's share of the panel: what the header and the button row leave.
    const int section = height() - margins.top() - margins.bottom() - 2 * root_->spacing() -
                        header_->sizeHint().height() - buttons_->sizeHint().height();
    // Everything the fitting depends on has to be in this key, or a change to it would leave old
    // text on screen. The two flags tell an absent failure or hand-off from one whose text is
    // empty.
    Fitted now{M::statusText(s),
               s.userPartialSubtitle,
               s.failureMessage.value_or(""),
               s.pendingHandoff ? s.pendingHandoff->title : std::string(),
               s.pendingHandoff ? s.pendingHandoff->prompt : std::string(),
               handoffHint_->text().toStdString(),
               s.pendingHandoff.has_value(),
               s.failureMessage.has_value(),
               width,
               section};
    if (fitted_ == now) return;
    fitted_ = now;
    // The spacing set on both middle sections in the constructor.
    constexpr int gap = 8;
    // The text's first lines, as many as fit `room` (one at least), the last one elided.
    auto fit = [width](QLabel* label, const std::string& text, int room) {
        const QString whole = QString::fromStdString(text);
        label->setAccessibleName(whole);
        const int line = QFontMetrics(label->font()).lineSpacing();
        // Starts one line above the estimate and goes down until the measured height fits. With a
        // room of 60 and a line of 17 the estimate is 3, so 4 lines are tried first, and 3 if
        // those are too tall. A room of zero or less still ends with one line, and the inner max
        // avoids dividing by zero.
        for (int lines = std::max(1, room / std::max(1, line)) + 1; lines >= 1; --lines) {
            label->setText(painting::textWithinLines(label->font(), whole, width, lines));
            if (lines == 1 || label->heightForWidth(width) <= room) break;
        }
        return label->heightForWidth(width);
    };
    if (s.pendingHandoff) {
        // The title keeps to its one line.
        const QString title = QString::fromStdString(s.pendingHandoff->title);
        handoffTitle_->setAccessibleName(title);
        handoffTitle_->setText(painting::textWithinLines(handoffTitle_->font(), title, width, 1));
        // Two gaps, for the three stacked items: title, prompt and hint.
        const int room = section - handoffTitle_->sizeHint().height() -
                         handoffHint_->sizeHint().height() - 2 * gap;
        fit(handoffPrompt_, s.pendingHandoff->prompt, room);
        // The conversation's labels are hidden now and keep their old fit. When the hand-off ends,
        // the pending flag changes the key and they are fitted again.
        return;
    }
    // Below the meter, what was heard and the failure keep a few lines; the status line has
    // the rest.
    int room = section - meter_->height() - gap;
    for (auto [label, text, lines] : {std::tuple{partial_, &now.partial, 2},
                                      std::tuple{failure_, &now.failure, 3}}) {
        // Each laid-out line takes its spacing rounded up: counted by the rounded-down
        // spacing, the last of the lines did not fit.
        const int most =
            lines * static_cast<int>(std::ceil(QFontMetricsF(label->font()).lineSpacing()));
        // A hidden label is fitted too, but takes nothing from the room. The test is
        // isVisibleTo(this), not isVisible(), so the sum is also right while the panel itself is
        // off screen.
        const int taken = fit(label, *text, most);
        if (label->isVisibleTo(this)) room -= gap + taken;
    }
    fit(status_, now.status, room);
}

// A new size changes width and section in the key, so the texts are fitted again even though none
// of them changed.
void FloatingRealtimeContentView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    fitTexts();
}

void FloatingRealtimeContentView::paintEvent(QPaintEvent*) {
    // The panel lives as long as the application: its texts take the colours of an appearance
    // chosen since, as the backdrop below does.
    followAppearance(*this, drawnIn_, [this] { restyle(); });
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    const auto shape = painting::roundedRect(r, kCornerRadius);
    // Painted from the bottom up: window background, highlight, accent tint, then a border kept
    // inside the edge. The corners outside the rounded shape are left unpainted.
    p.fillPath(shape, toQColor(Theme::System::windowBackground()));
    paintSpecularHighlight(p, r, kCornerRadius, 1.0);
    p.fillPath(shape, toQColor(Theme::Colors::accentTint().opacity(0.6)));
    painting::strokeInside(
        p, r, kCornerRadius,
        QBrush(painting::gradient(r.topLeft(), r.bottomRight(),
                                  {{0, core::Rgba::white(0.2)}, {1, core::Rgba::white(0.05)}})),
        1);
}

// Sets up a window that stays on top without taking focus, with its alpha starting at 0. Whether
// there is a compositor is settled first, since translucency, the fade and the window's shape all
// depend on it.
FloatingRealtimeWindow::FloatingRealtimeWindow(FloatingRealtimeContentView::Store store,
                                               std::shared_ptr<ScreenEnvironment> screens,
                                               rt::MainExecutor& executor,
                                               FloatingRealtimeContentView::VoiceApproval voiceApproval)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint),
      screens_(std::move(screens)),
      executor_(&executor),
      fade_(*this, executor, 0) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Velto Realtime"));
    compositing_ = HudWindowShape::displayHasCompositor();
    fade_.setCompositing(compositing_);
    if (compositing_) setAttribute(Qt::WA_TranslucentBackground);
    // The panel's drop shadow: the floating shadow's colour, radius 18, 10 points down.
    margin_ = static_cast<int>(HudWindowShape::marginFor(kShadowRadius, 0, kShadowY));
    // The margin is added on both sides of each dimension, and the card then starts at (margin_,
    // margin_) inside the window.
    setFixedSize(static_cast<int>(M::panelSize.width) + 2 * margin_,
                 static_cast<int>(M::panelSize.height) + 2 * margin_);
    content_ = new FloatingRealtimeContentView(std::move(store), std::move(voiceApproval), this);
    content_->setGeometry(margin_, margin_, static_cast<int>(M::panelSize.width),
                          static_cast<int>(M::panelSize.height));
    // Has to follow setGeometry(), because cardShape() reads the card's geometry.
    HudWindowShape::apply(*this, cardShape(), compositing_);
    // Puts the card's own corner, not the margin's, at the desktop's origin until the first show
    // places it.
    move(-margin_, -margin_);
    // After the change has settled: the display list is complete and the windows have moved.
    screensObserver_ = screens_->observeChanges([this, alive = std::weak_ptr<bool>(alive_)] {
        // The posted task can outlive the window, so it holds only a weak reference to alive_ and
        // checks it before using this.
        executor_->post([this, alive] {
            if (auto a = alive.lock(); a && *a) screensChanged();
        });
    });
}

void FloatingRealtimeWindow::screensChanged() {
    if (!isOnScreen()) return;  // the next show places it afresh
    // If no display is returned, the panel stays where it is.
    if (auto screen = screens_->displayToReturnTo(frame())) position(screen);
}

FloatingRealtimeWindow::~FloatingRealtimeWindow() {
    *alive_ = false;
    // Null until the first animated hide.
    if (fadeCompletion_) fadeCompletion_->cancel();
}

// Turns the window's desktop position into the coordinates of ScreenEnvironment; position() flips
// the other way about the same axis.
HudRect FloatingRealtimeWindow::frame() const {
    // The panel's frame is its card's, inside the shadow's margin.
    return flipped(HudRect{double(x() + margin_), double(y() + margin_), M::panelSize.width,
                           M::panelSize.height},
                   screens_->flipAxis());
}

// In the window's own coordinates, so it suits the shape, the shadow and mouse positions without
// conversion.
QPainterPath FloatingRealtimeWindow::cardShape() const {
    return painting::roundedRect(QRectF(content_->geometry()), kCornerRadius);
}

void FloatingRealtimeWindow::paintEvent(QPaintEvent*) {
    // Without a compositor the window is not translucent, so no shadow is drawn in the margin.
    if (!compositing_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    painting::drawShadow(p, cardShape(),
                         toQColor(Theme::Shadows::floating().color, AppearanceResolver::current()),
                         kShadowRadius, 0, kShadowY);
}

// Falls back to the main screen, and leaves the panel in place if there is none. The origin is
// computed in screen coordinates, flipped to desktop ones, rounded and then kept inside the
// visible frame.
void FloatingRealtimeWindow::position(const std::optional<ScreenDescriptor>& screen) {
    auto target = screen ? screen : screens_->mainScreen();
    if (!target) return;
    const HudPoint o = M::origin(M::panelSize, target->visibleFrame);
    auto onDesktop = [axis = screens_->flipAxis()](const HudRect& r) {
        const HudRect d = flipped(r, axis);
        return QRect(static_cast<int>(std::lround(d.x)), static_cast<int>(std::lround(d.y)),
                     static_cast<int>(std::lround(d.width)),
                     static_cast<int>(std::lround(d.height)));
    };
    // The whole card on the display, however small its visible frame.
    const QRect card = screen_placement::keptInside(
        onDesktop({o.x, o.y, M::panelSize.width, M::panelSize.height}),
        onDesktop(target->visibleFrame), content_->size());
    // From the card's corner back to the window's: with a margin of 28, a card at (800, 700) puts
    // the window at (772, 672).
    move(card.topLeft() - QPoint(margin_, margin_));
}

// Places the panel afresh, so a position it was dragged to lasts only until the next show.
void FloatingRealtimeWindow::show(const std::optional<ScreenDescriptor>& screen) {
    // A fade-out still running no longer orders the panel out.
    hideAnimationCancelled_ = true;
    if (fadeCompletion_) fadeCompletion_->cancel();
    position(screen);
    // Set before the window appears, so it does not flash at an earlier alpha. A panel that is
    // already visible starts its fade from 0 again as well.
    fade_.set(0);
    QWidget::show();
    raise();
    fade_.fade(1, M::fadeDuration, AlphaFade::defaultCurve);
}

// With animation the window stays visible, and isOnScreen() true, until the delayed task runs;
// without it the window is gone on return.
void FloatingRealtimeWindow::hide(bool animated) {
    hideAnimationCancelled_ = false;
    // At most one delayed hide is pending: a second call drops the first and starts the wait
    // again.
    if (fadeCompletion_) fadeCompletion_->cancel();
    if (!animated) {
        QWidget::hide();
        fade_.set(0);
        return;
    }
    fade_.fade(0, M::fadeDuration, AlphaFade::defaultCurve);
    std::weak_ptr<bool> alive = alive_;
    // The wait equals the fade's duration on the same executor, so the window is taken off screen
    // when the fade is due to end. alive is tested before any member is read.
    fadeCompletion_ = executor_->postAfter(rt::seconds(M::fadeDuration), [this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        // show() sets this flag besides cancelling the timer, so a task that still runs leaves a
        // panel shown again on screen.
        if (!hideAnimationCancelled_) QWidget::hide();
    });
}

// Keeps the pointer's distance from the window's corner. With the window at (100, 100), a press at
// (150, 130) stores (50, 30); moving to (200, 180) then puts the window at (150, 150).
void FloatingRealtimeWindow::mousePressEvent(QMouseEvent* e) {
    // The shadow's margin is not part of the panel.
    if (e->button() == Qt::LeftButton && cardShape().contains(e->position()))
        dragOffset_ = e->globalPosition().toPoint() - pos();
}

void FloatingRealtimeWindow::mouseMoveEvent(QMouseEvent* e) {
    // Does nothing unless a left press on the card began the drag. The position is not limited to
    // a display here.
    if (dragOffset_) move(e->globalPosition().toPoint() - *dragOffset_);
}

// The release of any button ends the drag.
void FloatingRealtimeWindow::mouseReleaseEvent(QMouseEvent*) {
    dragOffset_.reset();
}

}  // namespace velto
