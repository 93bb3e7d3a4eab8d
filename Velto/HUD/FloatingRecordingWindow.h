#pragma once

#include <QPainterPath>
#include <QWidget>
#include <memory>
#include <optional>

#include "Velto/HUD/FloatingRecordingContentView.h"
#include "Velto/HUD/HudMotion.h"
#include "Velto/HUD/HudPanelLayout.h"
#include "Velto/HUD/ScreenEnvironment.h"
#include "Velto/HUD/WindowFade.h"
#include "runtime/MainExecutor.h"
#include "runtime/PreferenceStore.h"

namespace velto {

// The floating panel of the dictation HUD: frameless, always on top, on every workspace, out of
// the taskbar and pager, never activated and never given the keyboard focus. It sizes itself
// from the dictation state, remembers where the user dragged it relative to the screen, and
// fades in and out on the executor's clock. Geometry is kept in the global screen space.
// Main thread only.
class FloatingRecordingWindow : public QWidget {
public:
    using Store = FloatingRecordingContentView::Store;
    using WindowSizeCategory = PanelSizeCategory;

    FloatingRecordingWindow(
        Store store, std::shared_ptr<ScreenEnvironment> screens, rt::MainExecutor& executor,
        std::shared_ptr<rt::PreferenceStore> defaults = rt::defaultAppStorage());
    ~FloatingRecordingWindow() override;

    // Visible at full opacity: placed on `screen` when given; otherwise kept where it is when
    // already visible, else placed on the screen under the pointer or the main screen.
    void show(const std::optional<ScreenDescriptor>& screen);
    // Hidden (after a 0.2 s fade when animated), then the dictation's state is reset. A hide
    // naming another session than the current one changes nothing; a show during the fade
    // keeps the panel.
    void hide(bool animated, std::optional<rt::Uuid> sessionId);
    bool isOnScreen() const { return QWidget::isVisible(); }

    // Places the panel on a screen by the saved position (or the chosen preset), clamped to it,
    // and orders it front without activating it.
    void placeOn(const ScreenDescriptor& screen);
    HudRect frame() const { return frame_; }
    // Every change of the origin counts as a move and saves the position.
    void setFrame(const HudRect& frame);
    std::optional<RelativePosition> savedRelativePosition() const;

    // The panel's alpha at this moment of the executor's clock.
    double alphaValue() const { return fade_.value(); }
    WindowSizeCategory currentSizeCategory() const { return currentSizeCategory_; }
    HudSize currentWindowSize() const { return currentWindowSize_; }
    bool isResizing() const { return isResizing_; }
    // The frame the running resize ends at; nothing when none runs.
    std::optional<HudRect> resizeTarget() const {
        return resizeAnimation_ ? std::optional(resizeAnimation_->target()) : std::nullopt;
    }
    FloatingRecordingContentView* contentView() const { return content_; }
    // The compositor draws translucency: fades are visible and corners are drawn, not masked.
    bool hasCompositor() const { return compositing_; }
    // Points of transparent room around the card on every side, for its shadow.
    int shadowMargin() const { return margin_; }

protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    void observeRecordingState();
    void observePreset();
    // A shown panel whose display went away or changed goes back inside a display.
    void observeScreens();
    void screensChanged();
    void resize(WindowSizeCategory category);
    void fitToContent();
    // Steps the frame toward `end` on the clock; moves meanwhile save nothing.
    void animateFrame(const HudRect& end);
    void finishResize();
    // While the content moves (its card's width, tint or shadow, the live transcript panel),
    // steps the panel with it on the clock: its shape and shadow, and, when the card's width
    // changes without a resize, its width about the horizontal centre.
    void followContent();
    void stepContent();
    void windowDidMove();
    void orderFront();
    void orderOut();
    void applyGeometry();
    void updateShape();

    Store store_;
    std::shared_ptr<ScreenEnvironment> screens_;
    rt::MainExecutor* executor_;
    std::shared_ptr<rt::PreferenceStore> defaults_;
    FloatingRecordingContentView* content_;
    WindowFade fade_;
    HudRect frame_;
    HudSize currentWindowSize_ = HudPanelLayout::initialWindowSize;
    rt::Subscription stateObserver_;
    rt::Subscription presetObserver_;
    rt::Subscription screensObserver_;
    // The flip axis the window's geometry was last set with.
    double appliedAxis_ = 0;
    std::optional<WindowSizeCategory> lastCategory_;
    bool hideAnimationCancelled_ = false;
    WindowSizeCategory currentSizeCategory_ = WindowSizeCategory::compact;
    bool isResizing_ = false;
    bool placing_ = false;
    bool followWidth_ = false;
    bool compositing_ = false;
    int margin_ = 0;
    QPainterPath shape_;
    std::shared_ptr<rt::TimerHandle> fadeCompletion_, resizeCompletion_, resizeSteps_,
        contentSteps_;
    std::optional<FrameAnimation> resizeAnimation_;
    std::optional<QPointF> dragStart_;
    HudRect dragFrame_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velto
