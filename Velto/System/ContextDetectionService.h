#pragma once

#include <memory>
#include <optional>
#include <string>

#include "VeltoCore/Models/CapturedContext.h"
#include "platform/desktop/Accessibility.h"
#include "runtime/Json.h"

namespace velto {

// Reads which application the user is about to dictate into and what it shows. Confined to
// the main thread; a detection never fails, prompts or waits for the user.
class ContextDetectionService {
public:
    struct DeepContext {
        std::optional<std::string> bundleId;
        std::optional<std::string> appName;
        std::optional<std::string> windowTitle;
        std::optional<std::string> selectedText;  // never empty; at most 500 characters
        std::optional<std::string> focusedElementRole;
        std::optional<std::string> focusedElementLabel;
        core::ContextMode mode = core::ContextMode::general;

        // Absent fields are left out; "mode" is its raw value.
        rt::Json toJson() const;
        // Throws rt::DecodingError when "mode" is missing or unknown.
        static DeepContext fromJson(const rt::Json& j);
        core::CapturedContext capturedContext() const;
        static DeepContext from(const core::CapturedContext& context);

        friend bool operator==(const DeepContext&, const DeepContext&) = default;
    };

    static constexpr std::size_t selectedTextLimit = 500;

    ContextDetectionService(std::shared_ptr<platform::Workspace> workspace,
                            std::shared_ptr<platform::Accessibility> accessibility);

    // Over the installed desktop services.
    static ContextDetectionService& shared();

    // Reads afresh and publishes the result to currentContext() before returning it.
    DeepContext detectContext();
    const std::optional<DeepContext>& currentContext() const { return currentContext_; }

    // By the first word list (communication, code, productivity) with a word that occurs in the
    // lower-cased identifier; general otherwise.
    static core::ContextMode classifyContextMode(const std::optional<std::string>& bundleId);

private:
    std::shared_ptr<platform::Workspace> workspace_;
    std::shared_ptr<platform::Accessibility> accessibility_;
    std::optional<DeepContext> currentContext_;
};

// An attribute's string, or nothing when the read fails or the value is not a string.
std::optional<std::string> readStringAttribute(platform::AccessibilityElement& element,
                                               std::string_view name);

// The first `limit` user-perceived characters of UTF-8 text.
std::string prefixOfCharacters(std::string_view text, std::size_t limit);

}  // namespace velto
