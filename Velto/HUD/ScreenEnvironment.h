#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Velto/HUD/ScreenDescriptor.h"
#include "runtime/Subscription.h"

namespace velto {

// The displays and the pointer as the HUD windows see them, in the global screen space.
class ScreenEnvironment {
public:
    virtual ~ScreenEnvironment() = default;
    // In the system's order, the primary display first.
    virtual std::vector<ScreenDescriptor> screens() = 0;
    virtual std::optional<ScreenDescriptor> mainScreen() = 0;
    virtual std::optional<HudPoint> cursorLocation() = 0;
    // Where the desktop's y-down coordinates flip into the global space: the bottom edge of the
    // primary display in desktop coordinates.
    virtual double flipAxis() = 0;

    // The first display whose frame holds the pointer.
    std::optional<ScreenDescriptor> screenUnderMouse();
    // The first display with that id.
    std::optional<ScreenDescriptor> screen(const std::string& id);
    // The display holding most of the rectangle, else the one holding its centre.
    std::optional<ScreenDescriptor> screenOf(const HudRect& rect);
    // Where a floating panel goes back to once its frame no longer lies wholly inside a
    // display's visible frame (its display gone, moved or made smaller): the display holding
    // most of it, else the one under the pointer, else the main one. Nothing while it still
    // lies inside one.
    std::optional<ScreenDescriptor> displayToReturnTo(const HudRect& frame);

    // Calls `changed` on the main thread whenever a display comes or goes, or its frame, its
    // visible frame or the primary display changes, until the subscription ends. An environment
    // that cannot tell returns an empty subscription.
    virtual rt::Subscription observeChanges(std::function<void()> changed) {
        (void)changed;
        return {};
    }
};

// The Qt application's displays. A display's id is its name as the desktop reports it
// (its output name on X11).
class QtScreenEnvironment final : public ScreenEnvironment {
public:
    std::vector<ScreenDescriptor> screens() override;
    std::optional<ScreenDescriptor> mainScreen() override;
    std::optional<HudPoint> cursorLocation() override;
    double flipAxis() override;
    rt::Subscription observeChanges(std::function<void()> changed) override;
};

// Displays fixed by the caller (tests, tools).
class FixedScreenEnvironment final : public ScreenEnvironment {
public:
    FixedScreenEnvironment(std::vector<ScreenDescriptor> screens, std::optional<HudPoint> cursor,
                           double flipAxis)
        : screens_(std::move(screens)), cursor_(cursor), axis_(flipAxis) {}
    std::vector<ScreenDescriptor> screens() override { return screens_; }
    std::optional<ScreenDescriptor> mainScreen() override {
        if (screens_.empty()) return std::nullopt;
        return screens_.front();
    }
    std::optional<HudPoint> cursorLocation() override { return cursor_; }
    double flipAxis() override { return axis_; }
    void setScreens(std::vector<ScreenDescriptor> s) { screens_ = std::move(s); }
    void setCursor(std::optional<HudPoint> p) { cursor_ = p; }

private:
    std::vector<ScreenDescriptor> screens_;
    std::optional<HudPoint> cursor_;
    double axis_;
};

}  // namespace velto
