/*
 * Keeps one process-wide set of desktop services behind a mutex. A set is installed whole and
 * handed out as a copy, so a caller's shared pointers keep its services alive even when another
 * set replaces them meanwhile. Before the first install, objects that do nothing answer instead.
 */
#include "platform/desktop/Desktop.h"

#include <mutex>

namespace velto::platform {
namespace {

class NoWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
    bool openURL(const std::string&) override { return false; }
};

class NoAccessibility final : public Accessibility {
public:
    bool isProcessTrusted(bool) override { return false; }
    std::shared_ptr<AccessibilityElement> systemWideElement() override { return nullptr; }
    std::shared_ptr<AccessibilityElement> applicationElement(int) override { return nullptr; }
};

class NoPasteboard final : public Pasteboard {
public:
    void setString(const std::string&) override {}
    bool postPasteShortcut() override { return false; }
};

std::mutex& servicesMutex() {
    static std::mutex m;
    return m;
}

DesktopServices& installed() {
    static DesktopServices services = DesktopServices::inert();
    return services;
}

}  // namespace

DesktopServices DesktopServices::inert() {
    return {std::make_shared<NoWorkspace>(), std::make_shared<NoAccessibility>(),
            std::make_shared<NoPasteboard>()};
}

DesktopServices DesktopServices::current() {
    std::lock_guard lock(servicesMutex());
    return installed();
}

void DesktopServices::install(DesktopServices services) {
    // Gaps are filled before the set is stored, so current() never hands out a null member.
    auto fallback = inert();
    if (!services.workspace) services.workspace = fallback.workspace;
    if (!services.accessibility) services.accessibility = fallback.accessibility;
    if (!services.pasteboard) services.pasteboard = fallback.pasteboard;
    std::lock_guard lock(servicesMutex());
    // This may drop the last reference to the former services with the mutex held: their
    // destructors must not call current() or install().
    installed() = std::move(services);
}

}  // namespace velto::platform
