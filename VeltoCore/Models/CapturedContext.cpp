/*
 * Turns a context mode into its two display strings, and a captured context into JSON and back.
 * Both directions spell out the same seven keys by hand, so a key renamed or added in toJson needs
 * the same change in fromJson.
 */
#include "VeltoCore/Models/CapturedContext.h"

#include "VeltoCore/Support/JsonCoding.h"

namespace velto::core {

std::string_view displayName(ContextMode mode) {
    switch (mode) {
        case ContextMode::communication:
            return "Communication";
        case ContextMode::productivity:
            return "Productivity";
        case ContextMode::code:
            return "Code";
        case ContextMode::general:
            return "General";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an integer. The
    // switch has no default, so a compiler can warn when an enumerator is added without a case.
    return {};
}

std::string_view exampleApps(ContextMode mode) {
    switch (mode) {
        case ContextMode::communication:
            return "Email, Slack, Messages";
        case ContextMode::productivity:
            return "Notion, Docs, Notes";
        case ContextMode::code:
            return "VS Code, Xcode, Terminal";
        case ContextMode::general:
            return "Other applications";
    }
    return {};
}

rt::Json CapturedContext::toJson() const {
    rt::Json j = rt::Json::object();
    rt::json::setOptional(j, "bundleId", bundleId);
    rt::json::setOptional(j, "appName", appName);
    rt::json::setOptional(j, "windowTitle", windowTitle);
    rt::json::setOptional(j, "selectedText", selectedText);
    rt::json::setOptional(j, "focusedElementRole", focusedElementRole);
    rt::json::setOptional(j, "focusedElementLabel", focusedElementLabel);
    // Written as the raw value, for example "code", and not as the display name "Code".
    rt::json::set(j, "contextMode", std::string(rt::rawValue(contextMode)));
    return j;
}

CapturedContext CapturedContext::fromJson(const rt::Json& j) {
    CapturedContext c;
    c.bundleId = json::optionalString(j, "bundleId");
    c.appName = json::optionalString(j, "appName");
    c.windowTitle = json::optionalString(j, "windowTitle");
    c.selectedText = json::optionalString(j, "selectedText");
    c.focusedElementRole = json::optionalString(j, "focusedElementRole");
    c.focusedElementLabel = json::optionalString(j, "focusedElementLabel");
    c.contextMode = json::requireRaw<ContextMode>(j, "contextMode");
    return c;
}

}  // namespace velto::core
