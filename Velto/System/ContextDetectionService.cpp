/*
 * Finds the frontmost application, sorts it into a context mode by its identifier, and reads its
 * window title, selection and focused element through accessibility. Each detection starts from an
 * empty context and fills in what it can get, so a missing permission or attribute leaves fields
 * absent and is no error. The result is kept as the current context and also returned, and it
 * converts to and from JSON and the core model.
 */
#include "Velto/System/ContextDetectionService.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <array>
#include <string_view>

#include "platform/desktop/Desktop.h"
#include "runtime/Text.h"

namespace velto {
namespace {

// Words must be lower case, as they are searched for in lower-cased text. The array size must
// match the number of words: a larger one leaves empty views at the end, and an empty view occurs
// in every text, so every identifier would match.
constexpr std::array<std::string_view, 14> communicationWords{
    "slack", "mail",  "messages", "teams",   "discord", "telegram", "whatsapp",
    "zoom",  "skype", "webex",    "outlook", "spark",   "airmail",  "thunderbird"};
constexpr std::array<std::string_view, 18> codeWords{
    "vscode", "xcode",  "terminal", "iterm", "sublime", "atom",  "jetbrains", "cursor",    "zed",
    "nova",   "bbedit", "textmate", "coda",  "vim",     "emacs", "warp",      "alacritty", "hyper"};
constexpr std::array<std::string_view, 16> productivityWords{
    "notion",   "docs",    "notes", "pages", "word",   "obsidian", "bear",  "ulysses",
    "evernote", "onenote", "craft", "roam",  "logseq", "sheets",   "excel", "numbers"};

template <std::size_t N>
bool containsAny(const std::string& text, const std::array<std::string_view, N>& words) {
    for (auto w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

}  // namespace

// An empty string is returned as it is, not as nothing, so a caller that cares has to test for it.
std::optional<std::string> readStringAttribute(platform::AccessibilityElement& element,
                                               std::string_view name) {
    auto value = element.copyAttribute(name);
    if (value.kind != platform::AccessibilityValue::Kind::string) return std::nullopt;
    return std::move(value.text);
}

// Counts grapheme clusters, not bytes or code points, so a letter with a combining accent or an
// emoji with a skin tone counts as one and is never cut in half.
std::string prefixOfCharacters(std::string_view text, std::size_t limit) {
    auto unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string(text);
    it->setText(unicode);
    std::size_t count = 0;
    int32_t end = it->first();
    while (count < limit) {
        int32_t next = it->next();
        // The text ended before the limit, so the original bytes are returned without a trip
        // through UTF-16.
        if (next == icu::BreakIterator::DONE) return std::string(text);
        end = next;
        ++count;
    }
    // For limit 3, "abc" ends at offset 3 of 3 and is returned whole, while "abcd" ends at 3 of 4
    // and becomes "abc". The offset counts UTF-16 units, so the cut is made in the ICU string and
    // not in the UTF-8 text.
    if (end >= unicode.length()) return std::string(text);
    std::string out;
    unicode.tempSubString(0, end).toUTF8String(out);
    return out;
}

rt::Json ContextDetectionService::DeepContext::toJson() const {
    rt::Json j = rt::Json::object();
    rt::json::setOptional(j, "bundleId", bundleId);
    rt::json::setOptional(j, "appName", appName);
    rt::json::setOptional(j, "windowTitle", windowTitle);
    rt::json::setOptional(j, "selectedText", selectedText);
    rt::json::setOptional(j, "focusedElementRole", focusedElementRole);
    rt::json::setOptional(j, "focusedElementLabel", focusedElementLabel);
    j["mode"] = std::string(rt::rawValue(mode));
    return j;
}

ContextDetectionService::DeepContext ContextDetectionService::DeepContext::fromJson(
    const rt::Json& j) {
    rt::json::requireObject(j);
    DeepContext c;
    c.bundleId = rt::json::optionalString(j, "bundleId");
    c.appName = rt::json::optionalString(j, "appName");
    c.windowTitle = rt::json::optionalString(j, "windowTitle");
    c.selectedText = rt::json::optionalString(j, "selectedText");
    c.focusedElementRole = rt::json::optionalString(j, "focusedElementRole");
    c.focusedElementLabel = rt::json::optionalString(j, "focusedElementLabel");
    auto raw = rt::json::requireString(j, "mode");
    auto mode = rt::fromRawValue<core::ContextMode>(raw);
    // An unknown mode is rejected, not read as general, so a misspelt value does not pass
    // unnoticed.
    if (!mode)
        throw rt::DecodingError(rt::DecodingError::Kind::dataCorrupted, "mode",
                                "unknown context mode \"" + raw + "\"");
    c.mode = *mode;
    return c;
}

core::CapturedContext ContextDetectionService::DeepContext::capturedContext() const {
    // Matched by position. The first six fields are all optional strings, so a swapped pair would
    // still compile; keep this order and the one in from() in step with both structs.
    return {bundleId, appName, windowTitle, selectedText, focusedElementRole, focusedElementLabel,
            mode};
}

ContextDetectionService::DeepContext ContextDetectionService::DeepContext::from(
    const core::CapturedContext& c) {
    return {c.bundleId,           c.appName,
            c.windowTitle,        c.selectedText,
            c.focusedElementRole, c.focusedElementLabel,
            c.contextMode};
}

ContextDetectionService::ContextDetectionService(
    std::shared_ptr<platform::Workspace> workspace,
    std::shared_ptr<platform::Accessibility> accessibility)
    : workspace_(std::move(workspace)), accessibility_(std::move(accessibility)) {}

ContextDetectionService& ContextDetectionService::shared() {
    // Keeps the desktop services that were current at the first call; services installed later do
    // not reach this instance.
    static ContextDetectionService* service = [] {
        auto desktop = platform::DesktopServices::current();
        return new ContextDetectionService(desktop.workspace, desktop.accessibility);
    }();
    return *service;
}

core::ContextMode ContextDetectionService::classifyContextMode(
    const std::optional<std::string>& bundleId) {
    if (!bundleId) return core::ContextMode::general;
    auto lower = rt::text::lowercased(*bundleId);
    // The order of the tests decides when several lists match: an identifier with both "mail" and
    // "notes" in it is communication. "com.apple.mail" matches here by "mail".
    if (containsAny(lower, communicationWords)) return core::ContextMode::communication;
    if (containsAny(lower, codeWords)) return core::ContextMode::code;
    if (containsAny(lower, productivityWords)) return core::ContextMode::productivity;
    return core::ContextMode::general;
}

ContextDetectionService::DeepContext ContextDetectionService::detectContext() {
    DeepContext context;
    auto app = workspace_ ? workspace_->frontmostApplication() : std::nullopt;
    if (app) {
        context.bundleId = app->bundleIdentifier;
        context.appName = app->localizedName;
    }
    context.mode = classifyContextMode(context.bundleId);

    // False asks for the permission's state without prompting the user. Without the permission the
    // result still has the application's name, identifier and mode.
    if (app && accessibility_ && accessibility_->isProcessTrusted(false)) {
        if (auto element = accessibility_->applicationElement(app->processIdentifier)) {
            auto window = element->copyAttribute("AXFocusedWindow");
            if (window.kind == platform::AccessibilityValue::Kind::element && window.element)
                context.windowTitle = readStringAttribute(*window.element, "AXTitle");

            auto focused = element->copyAttribute("AXFocusedUIElement");
            if (focused.kind == platform::AccessibilityValue::Kind::element && focused.element) {
                auto& f = *focused.element;
                // An empty selection is treated as none, which keeps selectedText either absent or
                // non-empty.
                if (auto selected = readStringAttribute(f, "AXSelectedText");
                    selected && !selected->empty())
                    context.selectedText = prefixOfCharacters(*selected, selectedTextLimit);
                context.focusedElementRole = readStringAttribute(f, "AXRole");
                context.focusedElementLabel = readStringAttribute(f, "AXDescription");
                // The title stands in when there is no description at all; a description that is
                // present but empty is kept.
                if (!context.focusedElementLabel)
                    context.focusedElementLabel = readStringAttribute(f, "AXTitle");
            }
        }
    }
    // Replaces the former context as a whole, so no title or selection of an earlier application
    // lingers.
    currentContext_ = context;
    return context;
}

}  // namespace velto
