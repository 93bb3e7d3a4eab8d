#include "Velto/HUD/FloatingRecordingWindow.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <algorithm>
#include <cmath>

#include "Velto/Audio/AudioSupport.h"
#include "Velto/DesignSystem/Appearance.h"
#include "Velto/DesignSystem/Painting.h"
#include "Velto/HUD/HudWindowShape.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Logger.h"

namespace velto {

namespace {

// Room around the card for the largest of its shadows (the floating one).
double cardShadowMargin() {
    const auto& s = Theme::Shadows::floating();
    return HudWindowShape::marginFor(s.radius, s.x, s.y);
}

const rt::Logger& hudLog() {
    static const rt::Logger l(applicationLogSubsystem(), "HUD");
    return l;
}

const char* phaseName(core::RecordingPhase::Case phase) {
    using Case = core::RecordingPhase::Case;
    switch (phase) {
        case Case::downloadingModel:
            return "downloadingModel";
        case Case::processing:
            return "processing";
        case Case::idle:
            return "idle";
        case Case::languageWarning:
            return "languageWarning";
        case Case::recording:
            return "recording";
        case Case::completed:
            return "completed";
        case Case::error:
            return "error";
    }
    return "unknown";
}

}  // namespace

FloatingRecordingWindow::FloatingRecordingWindow(Store store,
                                                 std::shared_ptr<ScreenEnvironment> screens,
                                                 rt::MainExecutor& executor,
                                                 std::shared_ptr<rt::PreferenceStore> defaults)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint),
      store_(std::move(store)),
      screens_(std::move(screens)),
      executor_(&executor),
      defaults_(std::move(defaults)),
      fade_(*this, executor, 1) {
    // Unmanaged by the window manager: on every workspace, out of the taskbar and pager, and
    // never activated.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setFocusPolicy(Qt::NoFocus);
    compositing_ = HudWindowShape::displayHasCompositor();
    fade_.setCompositing(compositing_);
    margin_ = static_cast<int>(cardShadowMargin());
    if (compositing_) setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Velto HUD"));

    frame_ = HudRect{0, 0, HudPanelLayout::creationSize.width, HudPanelLayout::creationSize.height};
    // The first placement saves nothing.
    placing_ = true;
    auto screen = screens_->screenUnderMouse();
    if (!screen) screen = screens_->mainScreen();
    if (screen)
        frame_ =
            HudPanelLayout::placement(frame_.size(), screen->visibleFrame, savedRelativePosition(),
                                      HudPanelLayout::preset(*defaults_));
    placing_ = false;

    content_ = new FloatingRecordingContentView(store_, executor.clockPtr(), this);
    applyGeometry();
    observeRecordingState();
    observePreset();
    observeScreens();
}

FloatingRecordingWindow::~FloatingRecordingWindow() {
    *alive_ = false;
    if (fadeCompletion_) fadeCompletion_->cancel();
    if (resizeCompletion_) resizeCompletion_->cancel();
    if (resizeSteps_) resizeSteps_->cancel();
    if (contentSteps_) contentSteps_->cancel();
}

std::optional<RelativePosition> FloatingRecordingWindow::savedRelativePosition() const {
    return HudPanelLayout::savedRelativePosition(defaults_);
}

void FloatingRecordingWindow::observePreset() {
    // A preset chosen while the panel shows takes it there at once, unless it has been dragged
    // since (the choice forgets the dragged position).
    presetObserver_ = defaults_->observe(
        std::string(core::SettingsKey::windowPosition.name),
        [this, alive = std::weak_ptr<bool>(alive_)](const std::string&) {
            executor_->post([this, alive] {
                if (auto a = alive.lock(); !a || !*a) return;
                if (!isOnScreen() || savedRelativePosition()) return;
                if (auto screen = screens_->screenOf(frame_)) placeOn(*screen);
            });
        });
}

void FloatingRecordingWindow::observeScreens() {
    // After the change has settled: the display list is complete and the windows have moved.
    screensObserver_ = screens_->observeChanges([this, alive = std::weak_ptr<bool>(alive_)] {
        executor_->post([this, alive] {
            if (auto a = alive.lock(); a && *a) screensChanged();
        });
    });
}

void FloatingRecordingWindow::screensChanged() {
    if (!isOnScreen()) return;  // the next show places it afresh
    // The window stays where it is on the desktop; the global space moves with the primary
    // display's bottom edge.
    const double axis = screens_->flipAxis();
    if (axis != appliedAxis_) {
        // A running resize ends at once, where it was going.
        if (resizeAnimation_) {
            frame_ = resizeAnimation_->target();
            finishResize();
        }
        frame_ = flipped(flipped(frame_, appliedAxis_), axis);
        applyGeometry();
    }
    if (auto screen = screens_->displayToReturnTo(frame_)) placeOn(*screen);
}

void FloatingRecordingWindow::observeRecordingState() {
    auto shownPhase = std::make_shared<std::optional<core::RecordingPhase::Case>>();
    auto deliver = [this, alive = std::weak_ptr<bool>(alive_),
                    shownPhase](const RecordingFeature::State& s) {
        // One line per phase the panel goes through, so a dictation can be followed in the log.
        if (*shownPhase != s.phase.kind()) {
            *shownPhase = s.phase.kind();
            hudLog().info(std::string("HUD phase ") + phaseName(s.phase.kind()));
        }
        const auto category = HudPanelLayout::sizeCategory(s);
        // The card's shadow and outline follow the state.
        update();
        updateShape();
        followContent();
        if (lastCategory_ == category) {
            fitToContent();  // the card may have changed within the category
            return;
        }
        lastCategory_ = category;
        // Delivered on the main queue, after the change that caused it.
        executor_->post([this, alive, category] {
            if (alive.lock() && *alive.lock()) resize(category);
        });
    };
    stateObserver_ = store_.observe(deliver);
    deliver(store_.state());
}

void FloatingRecordingWindow::resize(WindowSizeCategory category) {
    const HudSize size = HudPanelLayout::size(category);
    if (size == currentWindowSize_) {
        fitToContent();
        return;
    }
    currentSizeCategory_ = category;
    currentWindowSize_ = size;
    isResizing_ = true;
    // The resize takes the panel to the content's final width itself.
    followWidth_ = false;
    // The content holds the panel to its own size where that size is fixed.
    HudRect target = HudPanelLayout::resizedFrame(frame_, content_->preferredSize(size));
    if (auto screen = screens_->screenOf(frame_))
        target = HudPanelLayout::clampToVisibleFrame(target, screen->visibleFrame);
    animateFrame(target);
}

void FloatingRecordingWindow::animateFrame(const HudRect& end) {
    const rt::Instant now = executor_->clock().now();
    resizeAnimation_.emplace(frame_, end, now);
    if (resizeSteps_) resizeSteps_->cancel();
    if (resizeCompletion_) resizeCompletion_->cancel();
    std::weak_ptr<bool> alive = alive_;
    resizeSteps_ = executor_->scheduleRepeating(rt::seconds(1.0 / 60), [this, alive] {
        if (auto a = alive.lock(); !a || !*a || !resizeAnimation_) return;
        setFrame(resizeAnimation_->frame(executor_->clock().now()));
    });
    resizeCompletion_ =
        executor_->postAfter(rt::seconds(FrameAnimation::curve.duration), [this, alive] {
            if (auto a = alive.lock(); !a || !*a) return;
            if (resizeAnimation_) setFrame(resizeAnimation_->target());
            finishResize();
        });
}

void FloatingRecordingWindow::finishResize() {
    if (resizeSteps_) resizeSteps_->cancel();
    if (resizeCompletion_) resizeCompletion_->cancel();
    resizeSteps_.reset();
    resizeCompletion_.reset();
    resizeAnimation_.reset();
    isResizing_ = false;
}

void FloatingRecordingWindow::fitToContent() {
    const HudSize held = content_->preferredSize(currentWindowSize_);
    if (resizeAnimation_) {
        // The running resize ends at the content's new size instead.
        const HudRect end = resizeAnimation_->target();
        if (held != end.size())
            resizeAnimation_->retarget(
                HudRect{end.midX() - held.width / 2, end.minY(), held.width, held.height});
        return;
    }
    // Without a resize the panel narrows or widens with the card, frame by frame.
    followWidth_ = content_->isWidthAnimating();
    const double width = followWidth_ ? content_->cardWidth() : held.width;
    if (followWidth_) followContent();
    if (width == frame_.width && held.height == frame_.height) return;
    setFrame(HudRect{frame_.midX() - width / 2, frame_.minY(), width, held.height});
}

void FloatingRecordingWindow::followContent() {
    if (contentSteps_ || !content_->isAnimating()) return;
    std::weak_ptr<bool> alive = alive_;
    contentSteps_ = executor_->scheduleRepeating(rt::seconds(1.0 / 60), [this, alive] {
        if (auto a = alive.lock(); !a || !*a) return;
        stepContent();
    });
}

void FloatingRecordingWindow::stepContent() {
    const bool running = content_->stepMotion();
    if (followWidth_ && !resizeAnimation_) {
        const double width = content_->cardWidth();
        if (width != frame_.width)
            setFrame(HudRect{frame_.midX() - width / 2, frame_.minY(), width, frame_.height});
    }
    updateShape();
    update();
    if (running) return;
    followWidth_ = false;
    if (contentSteps_) contentSteps_->cancel();
    contentSteps_.reset();
}

void FloatingRecordingWindow::setFrame(const HudRect& frame) {
    const bool moved = frame.x != frame_.x || frame.y != frame_.y;
    frame_ = frame;
    applyGeometry();
    if (moved) windowDidMove();
}

void FloatingRecordingWindow::applyGeometry() {
    // The frame is the card's; the window holds the shadow's margin around it.
    appliedAxis_ = screens_->flipAxis();
    const HudRect desktop = flipped(frame_, appliedAxis_);
    const int w = static_cast<int>(std::lround(desktop.width));
    const int h = static_cast<int>(std::lround(desktop.height));
    setGeometry(static_cast<int>(std::lround(desktop.x)) - margin_,
                static_cast<int>(std::lround(desktop.y)) - margin_, w + 2 * margin_,
                h + 2 * margin_);
    content_->setGeometry(margin_, margin_, w, h);
    updateShape();
}

void FloatingRecordingWindow::resizeEvent(QResizeEvent*) {
    updateShape();
}

void FloatingRecordingWindow::updateShape() {
    // Only the card (and the live transcript panel) shows and takes the pointer.
    const QPainterPath outline = content_->outline().translated(margin_, margin_);
    if (outline == shape_) return;
    shape_ = outline;
    HudWindowShape::apply(*this, outline, compositing_);
}

void FloatingRecordingWindow::paintEvent(QPaintEvent*) {
    if (!compositing_) return;
    const auto shadow = content_->cardShadow();
    if (shadow.color.light.alpha <= 0 && shadow.color.dark.alpha <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = content_->cardRect().translated(content_->pos());
    painting::drawShadow(p, painting::roundedRect(card, HudContentModel::cornerRadius), shadow,
                         AppearanceResolver::current());
}

void FloatingRecordingWindow::windowDidMove() {
    if (isResizing_ || placing_) return;
    auto screen = screens_->screenOf(frame_);
    if (!screen) screen = screens_->screenUnderMouse();
    if (!screen || !(screen->visibleFrame.width > 0) || !(screen->visibleFrame.height > 0)) return;
    HudPanelLayout::saveRelativePosition(
        defaults_, HudPanelLayout::relativePosition(frame_, screen->visibleFrame));
}

void FloatingRecordingWindow::placeOn(const ScreenDescriptor& screen) {
    // A placement during a resize places the size the resize ends at, and ends it there.
    HudSize size = frame_.size();
    if (resizeAnimation_) {
        size = resizeAnimation_->target().size();
        finishResize();
    }
    setFrame(HudPanelLayout::placement(size, screen.visibleFrame, savedRelativePosition(),
                                       HudPanelLayout::preset(*defaults_)));
    orderFront();
}

void FloatingRecordingWindow::orderFront() {
    QWidget::show();
    raise();
}

void FloatingRecordingWindow::orderOut() {
    QWidget::hide();
}

void FloatingRecordingWindow::show(const std::optional<ScreenDescriptor>& screen) {
    hideAnimationCancelled_ = true;
    fade_.set(1);
    if (screen) {
        placeOn(*screen);
        return;
    }
    if (isOnScreen()) {
        orderFront();
        return;
    }
    auto fallback = screens_->screenUnderMouse();
    if (!fallback) fallback = screens_->mainScreen();
    if (fallback)
        placeOn(*fallback);
    else
        orderFront();
}

void FloatingRecordingWindow::hide(bool animated, std::optional<rt::Uuid> sessionId) {
    if (sessionId) {
        const auto& current = store_.state().sessionId;
        if (!current || *current != *sessionId) return;
    }
    hideAnimationCancelled_ = false;
    if (!animated) {
        orderOut();
        store_.send(RecordingFeature::_resetState{sessionId});
        return;
    }
    fade_.fade(0, 0.2, AlphaFade::easeIn);
    if (fadeCompletion_) fadeCompletion_->cancel();
    std::weak_ptr<bool> alive = alive_;
    fadeCompletion_ = executor_->postAfter(rt::seconds(0.2), [this, alive, sessionId] {
        if (auto a = alive.lock(); !a || !*a) return;
        if (hideAnimationCancelled_) return;  // a show came in between
        if (sessionId && store_.state().sessionId != sessionId) return;
        orderOut();
        fade_.set(1);
        store_.send(RecordingFeature::_resetState{sessionId});
    });
}

void FloatingRecordingWindow::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    // The shadow's margin is not part of the panel.
    if (!shape_.contains(e->position())) return;
    dragStart_ = e->globalPosition();
    dragFrame_ = frame_;
}

void FloatingRecordingWindow::mouseMoveEvent(QMouseEvent* e) {
    if (!dragStart_) return;
    const QPointF delta = e->globalPosition() - *dragStart_;
    // Desktop y grows downwards, the global space upwards.
    setFrame(
        HudRect{dragFrame_.x + delta.x(), dragFrame_.y - delta.y(), frame_.width, frame_.height});
}

void FloatingRecordingWindow::mouseReleaseEvent(QMouseEvent*) {
    dragStart_.reset();
}

}  // namespace velto
