/*
 * Samples the focused window's frame, normalises it into the global screen space and hands it to
 * the consumer. Samples are set off by the source's change signal, by a repeating poll and by two
 * delayed settle timers, which all work on one shared state. The callbacks hold that state weakly
 * and check that it is still observing, so one that fires after a stop or after destruction does
 * nothing.
 */
#include "Velto/HUD/FocusedWindowTracker.h"

#include "Velto/DesignSystem/ScreenPlacement.h"
#include "platform/desktop/Desktop.h"
#include "platform/desktop/X11ActiveWindowMonitor.h"
#include "platform/desktop/X11Workspace.h"

namespace velto {

namespace {

constexpr double kPollInterval = 0.25;
constexpr double kFirstSettle = 0.06;
constexpr double kSecondSettle = 0.18;

std::optional<HudRect> rawBounds(FocusedWindowSource& source) {
    auto window = source.focusedWindow();
    if (!window) return std::nullopt;
    return source.frame(*window);
}

class X11FocusedWindowSource final : public FocusedWindowSource {
public:
    std::optional<std::uint64_t> focusedWindow() override {
        auto* x = workspace();
        return x ? x->activeWindow() : std::nullopt;
    }
    std::optional<HudRect> frame(std::uint64_t window) override {
        auto* x = workspace();
        if (!x) return std::nullopt;
        auto f = x->windowFrame(window);
        if (!f) return std::nullopt;
        // The X server reports device pixels; the displays and the pointer are in Qt's scaled
        // coordinates, so a window on a scaled display would be taken for one on another.
        const auto displays = screen_placement::scaledDisplays();
        const QRectF r =
            screen_placement::fromDevicePixels(QRect(f->x, f->y, f->width, f->height), displays);
        // The X server's origin is the root window's; the primary display may lie elsewhere.
        const QPointF primary =
            displays.empty() ? QPointF() : QPointF(displays.front().geometry.topLeft());
        // With the primary display's left edge at 1920, a window at 2020 is reported at x 100; the
        // main-display flip adds that display's left edge back.
        return HudRect{r.x() - primary.x(), r.y() - primary.y(), r.width(), r.height()};
    }
    // Known, never guessed: with a display above or beside the primary one, readings flipped
    // otherwise also lie on a display, and a guess put the HUD on the wrong one.
    std::optional<FocusedWindowBoundsNormalizationMode> knownMode() const override {
        return FocusedWindowBoundsNormalizationMode::mainFlipped;
    }
    rt::Subscription observeChanges(std::function<void()> changed) override {
        std::shared_ptr<platform::X11ActiveWindowMonitor> monitor =
            platform::X11ActiveWindowMonitor::open(
                [changed = std::move(changed)](std::optional<std::uint64_t>) { changed(); });
        // Without a monitor the empty subscription leaves focus changes to the poll.
        if (!monitor) return {};
        // The cancel callback shares ownership of the monitor, which keeps it alive until the
        // subscription lets go of it.
        return rt::Subscription([monitor]() mutable { monitor.reset(); });
    }

private:
    // Prefers the workspace the desktop services already hold, and opens its own when that one is
    // absent or not an X11 one. A failed open is not remembered, so the next call tries again.
    platform::X11Workspace* workspace() {
        if (!workspace_) {
            workspace_ = std::dynamic_pointer_cast<platform::X11Workspace>(
                platform::DesktopServices::current().workspace);
            if (!workspace_) workspace_ = platform::X11Workspace::open();
        }
        return workspace_.get();
    }
    std::shared_ptr<platform::X11Workspace> workspace_;
};

}  // namespace

std::shared_ptr<FocusedWindowSource> x11FocusedWindowSource() {
    return std::make_shared<X11FocusedWindowSource>();
}

struct FocusedWindowTracker::State : std::enable_shared_from_this<State> {
    rt::MainExecutor* executor;
    std::shared_ptr<FocusedWindowSource> source;
    std::shared_ptr<ScreenEnvironment> screens;
    Sink sink;
    std::function<void()> finished;
    bool observing = false;
    // The window last seen focused; the poll compares against it to detect a change.
    std::optional<std::uint64_t> observedWindow;
    // The last mode the normaliser settled on, offered back to it as the preference when the
    // source knows none. It survives a stop and a restart.
    std::optional<FocusedWindowBoundsNormalizationMode> normalizationMode;
    std::shared_ptr<rt::TimerHandle> pollingTask, settleResampleTask;
    rt::Subscription changes;

    std::optional<HudRect> sample() {
        auto raw = rawBounds(*source);
        if (!raw) return std::nullopt;
        auto main = screens->mainScreen();
        auto result = FocusedWindowBoundsNormalizer{}.normalize(
            *raw, screens->screens(), main ? std::optional(main->frame) : std::nullopt,
            screens->cursorLocation(),
            source->knownMode() ? source->knownMode() : normalizationMode);
        // An undecided result leaves the remembered mode alone, so one ambiguous sample does not
        // discard an earlier decision.
        if (result.mode) normalizationMode = result.mode;
        return result.bounds;
    }

    void yieldSample() {
        // An absent sample is passed on too, which tells the consumer that no window could be
        // read.
        auto s = sample();
        if (sink) sink(s);
    }

    // A signal: a sample now and two more while the windows settle; a newer signal replaces
    // the pending ones.
    void emitCurrentBounds() {
        yieldSample();
        if (settleResampleTask) settleResampleTask->cancel();
        std::weak_ptr<State> weak = weak_from_this();
        settleResampleTask = executor->postAfter(rt::seconds(kFirstSettle), [weak] {
            auto self = weak.lock();
            if (!self || !self->observing) return;
            self->yieldSample();
            // The second timer takes over the same handle, so a cancel reaches whichever of the
            // two is pending. It is counted from the first: 0.06 + 0.18 gives 0.24 s after the
            // signal.
            self->settleResampleTask =
                self->executor->postAfter(rt::seconds(kSecondSettle), [weak] {
                    auto s = weak.lock();
                    if (!s || !s->observing) return;
                    s->yieldSample();
                });
        });
    }

    void poll() {
        // A change of the focused window is the desktop's activation signal; otherwise the
        // poll only samples, without restarting the settle samples.
        auto window = source->focusedWindow();
        // Losing the focused window, or gaining one after none, also counts as a change.
        if (window != observedWindow) {
            observedWindow = window;
            emitCurrentBounds();
        } else {
            yieldSample();
        }
    }

    void startObserving() {
        if (observing) return;
        observing = true;
        // Recorded before the first poll, which would otherwise take the current window for a new
        // one and restart the settle samples.
        observedWindow = source->focusedWindow();
        emitCurrentBounds();
        std::weak_ptr<State> weak = weak_from_this();
        changes = source->observeChanges([weak] {
            auto self = weak.lock();
            if (!self || !self->observing) return;
            // Brings the record up to date so that the next poll does not announce the same change
            // again.
            self->observedWindow = self->source->focusedWindow();
            self->emitCurrentBounds();
        });
        pollingTask = executor->scheduleRepeating(rt::seconds(kPollInterval), [weak] {
            if (auto self = weak.lock(); self && self->observing) self->poll();
        });
    }

    // Clears the callbacks and cancels every source of samples before reporting the end. The
    // finished callback is moved out first and run last, so it runs once, and it finds the state
    // fully stopped and may start observing again.
    void stop() {
        sink = nullptr;
        auto done = std::move(finished);
        finished = nullptr;
        observing = false;
        observedWindow.reset();
        changes.cancel();
        if (pollingTask) pollingTask->cancel();
        pollingTask.reset();
        if (settleResampleTask) settleResampleTask->cancel();
        settleResampleTask.reset();
        if (done) done();
    }
};

FocusedWindowTracker::FocusedWindowTracker(rt::MainExecutor& executor,
                                           std::shared_ptr<FocusedWindowSource> source,
                                           std::shared_ptr<ScreenEnvironment> screens)
    : state_(std::make_shared<State>()) {
    // Only the address is kept, so the executor must outlive the tracker.
    state_->executor = &executor;
    state_->source = std::move(source);
    state_->screens = std::move(screens);
}

FocusedWindowTracker::~FocusedWindowTracker() {
    // This also runs a pending finished callback, during destruction.
    state_->stop();
}

void FocusedWindowTracker::start(Sink sink, std::function<void()> finished) {
    // The callbacks go in first because starting takes a sample at once: the consumer is called
    // before this returns. When already observing, the previous finished callback is replaced
    // without being run.
    state_->sink = std::move(sink);
    state_->finished = std::move(finished);
    state_->startObserving();
}

void FocusedWindowTracker::stop() {
    state_->stop();
}

bool FocusedWindowTracker::isObserving() const {
    return state_->observing;
}

// Keeps no state between calls: when the source knows no mode, each read is decided afresh from
// the displays and the pointer.
std::optional<HudRect> FocusedWindowTracker::currentFocusedWindowBounds(
    FocusedWindowSource& source, ScreenEnvironment& screens) {
    auto raw = rawBounds(source);
    if (!raw) return std::nullopt;
    auto main = screens.mainScreen();
    return FocusedWindowBoundsNormalizer{}
        .normalize(*raw, screens.screens(), main ? std::optional(main->frame) : std::nullopt,
                   screens.cursorLocation(), source.knownMode())
        .bounds;
}

}  // namespace velto
