#pragma once

#include <memory>
#include <string>

#include "platform/desktop/Accessibility.h"
#include "runtime/Clock.h"

namespace velto::platform {

// The accessibility tree of the desktop over AT-SPI 2. Every read runs on one AT-SPI thread of
// the process and is bounded by a time limit on the injected clock: a hung application gives
// failed reads, never a hung caller. Roles are mapped at this edge to the "AX..." names the
// application uses. "Trusted" means the desktop's accessibility bus is switched on.
//
// The bus is joined in the background, by join() or the first read, and only once it answered
// within `joinLimit`; until then reads fail, and the log says when it is unavailable.
class AtspiAccessibility final : public Accessibility {
public:
    explicit AtspiAccessibility(std::shared_ptr<rt::Clock> clock = rt::ContinuousClock::shared(),
                                rt::Duration limit = std::chrono::milliseconds(250),
                                rt::Duration joinLimit = std::chrono::seconds(10));
    ~AtspiAccessibility() override;

    // Starts joining the accessibility bus; returns at once.
    void join();

    // Switches the bus on when asked to prompt (the desktop's own setting); the answer is the
    // state after that.
    bool isProcessTrusted(bool prompt) override;
    // The desktop; its "AXFocusedApplication" is the application with the active window.
    std::shared_ptr<AccessibilityElement> systemWideElement() override;
    // The application registered with that process id, or nothing.
    std::shared_ptr<AccessibilityElement> applicationElement(int processIdentifier) override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The application's role name for an AT-SPI role (the numeric value of AtspiRole) with the
// element's multi-line and editable states.
std::string accessibilityRoleName(int atspiRole, bool multiLine, bool editable);

}  // namespace velto::platform
