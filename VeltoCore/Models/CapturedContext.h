#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/Json.h"
#include "runtime/RawValue.h"

namespace velto::core {

// Coarse class of the frontmost application; the raw value is what travels to the server.
enum class ContextMode { communication, productivity, code, general };

}  // namespace velto::core

template <>
struct velto::rt::RawValueTable<velto::core::ContextMode> {
    static constexpr std::array entries{
        std::pair{core::ContextMode::communication, std::string_view("communication")},
        std::pair{core::ContextMode::productivity, std::string_view("productivity")},
        std::pair{core::ContextMode::code, std::string_view("code")},
        std::pair{core::ContextMode::general, std::string_view("general")},
    };
};

namespace velto::core {

// For people only; never parsed.
std::string_view displayName(ContextMode mode);
std::string_view exampleApps(ContextMode mode);

// The frontmost application as it was when a dictation started (or a conversation refreshed
// its context). An absent field and an empty string are different values.
struct CapturedContext {
    std::optional<std::string> bundleId;
    std::optional<std::string> appName;
    std::optional<std::string> windowTitle;
    std::optional<std::string> selectedText;
    std::optional<std::string> focusedElementRole;
    std::optional<std::string> focusedElementLabel;
    ContextMode contextMode = ContextMode::general;

    // Keys are the field names; absent strings are left out; "contextMode" is always written.
    rt::Json toJson() const;
    // Throws rt::DecodingError when "contextMode" is missing, null or unknown, or an optional
    // member is neither a string nor null.
    static CapturedContext fromJson(const rt::Json& j);

    friend bool operator==(const CapturedContext&, const CapturedContext&) = default;
};

inline void to_json(rt::Json& j, const CapturedContext& v) {
    j = v.toJson();
}
inline void from_json(const rt::Json& j, CapturedContext& v) {
    v = CapturedContext::fromJson(j);
}

}  // namespace velto::core
