/*
 * Judges whether a paste would land in a text input by walking from the system-wide element to the
 * focused application and on to its focused element. A step that finds nothing ends the walk with
 * true, so only the role and value of an element actually reached can lead to false.
 */
#include "Velto/System/AccessibilityHelper.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "Velto/System/ContextDetectionService.h"

namespace velto {
namespace {

constexpr std::array<std::string_view, 6> textInputRoles{
    "AXTextField", "AXTextArea", "AXComboBox", "AXSearchField", "AXSecureTextField", "AXWebArea"};
constexpr std::array<std::string_view, 9> controlRoles{
    "AXButton",   "AXImage",       "AXStaticText", "AXMenuItem",         "AXMenuButton",
    "AXCheckBox", "AXRadioButton", "AXSlider",     "AXProgressIndicator"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, const std::string& role) {
    for (auto r : set)
        if (r == role) return true;
    return false;
}

std::shared_ptr<platform::AccessibilityElement> elementAttribute(
    platform::AccessibilityElement& element, std::string_view name) {
    auto value = element.copyAttribute(name);
    // Any other kind, including an error, becomes null, so callers need a single test.
    if (value.kind != platform::AccessibilityValue::Kind::element) return nullptr;
    return value.element;
}

}  // namespace

bool AccessibilityHelper::isTextFieldFocused(platform::Accessibility& accessibility) {
    if (!accessibility.isProcessTrusted(false)) {
        std::puts(
            "[AccessibilityHelper] Not trusted for accessibility - assuming text field "
            "focused (to enable auto-paste)");
        std::fflush(stdout);
        return true;
    }
    auto systemWide = accessibility.systemWideElement();
    if (!systemWide) return true;
    auto app = elementAttribute(*systemWide, "AXFocusedApplication");
    if (!app) return true;
    auto focused = elementAttribute(*app, "AXFocusedUIElement");
    if (!focused) return true;

    auto role = readStringAttribute(*focused, "AXRole");
    if (role && contains(textInputRoles, *role)) return true;

    auto value = focused->copyAttribute("AXValue");
    using Kind = platform::AccessibilityValue::Kind;
    // A readable value is enough whatever the role: even an "AXSlider" with a value answers true
    // here.
    if (value.kind != Kind::error && value.kind != Kind::noValue) return true;
    // An "AXButton" without a value gives false; an unreadable or unlisted role gives true.
    return !(role && contains(controlRoles, *role));
}

}  // namespace velto
