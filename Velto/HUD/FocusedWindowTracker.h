#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Velto/HUD/FocusedWindowBoundsNormalizer.h"
#include "Velto/HUD/ScreenEnvironment.h"
#include "runtime/MainExecutor.h"
#include "runtime/Subscription.h"

namespace velto {

// The desktop's focused window, read as the window manager reports it.
class FocusedWindowSource {
public:
    virtual ~FocusedWindowSource() = default;
    // The focused window, as an opaque identifier; nothing when none can be read.
    virtual std::optional<std::uint64_t> focusedWindow() = 0;
    // The window's frame with the origin at the top-left of the primary display, y downwards.
    virtual std::optional<HudRect> frame(std::uint64_t window) = 0;
    // How its frames map into the global screen space, when the source knows it; otherwise the
    // normaliser guesses from where each reading lies.
    virtual std::optional<FocusedWindowBoundsNormalizationMode> knownMode() const {
        return std::nullopt;
    }
    // Calls `changed` on the main thread whenever the focused window changes, until the
    // subscription ends. A source that cannot tell returns an empty one; the poll then notices
    // changes.
    virtual rt::Subscription observeChanges(std::function<void()> changed) {
        (void)changed;
        return {};
    }
};

// The X11 active window (EWMH) of the running desktop.
std::shared_ptr<FocusedWindowSource> x11FocusedWindowSource();

// Feeds the bounds of the focused window, in the global screen space, to a consumer: once at
// start, on every change of the focused window (announced by the source, or noticed by the poll)
// followed by two settle samples (0.06 s and
// 0.24 s later), and on a steady 0.25 s poll. All timing runs on the executor's clock; main
// thread only. Destroying the tracker stops it.
class FocusedWindowTracker {
public:
    using Sink = std::function<void(const std::optional<HudRect>&)>;

    FocusedWindowTracker(rt::MainExecutor& executor, std::shared_ptr<FocusedWindowSource> source,
                         std::shared_ptr<ScreenEnvironment> screens);
    ~FocusedWindowTracker();
    FocusedWindowTracker(const FocusedWindowTracker&) = delete;
    FocusedWindowTracker& operator=(const FocusedWindowTracker&) = delete;

    // Starts observing (or, when already observing, only replaces the consumer). `finished`
    // runs once when the tracker stops: the end of the stream.
    void start(Sink sink, std::function<void()> finished = {});
    // Ends the stream and every observation; again, or before start, it does nothing.
    void stop();
    bool isObserving() const;

    // One read of the focused window's bounds, normalised with the source's known mode, if any.
    static std::optional<HudRect> currentFocusedWindowBounds(FocusedWindowSource& source,
                                                             ScreenEnvironment& screens);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velto
