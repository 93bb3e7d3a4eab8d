/*
 * Builds mode ids from text, a built-in mode or JSON, and answers questions about them. The
 * optional built-in mode, not the raw text, decides whether an id counts as custom; parse and
 * builtInID keep the two in agreement, while fromJson takes the pair as it finds it.
 */
#include "VeltoCore/Models/TranscriptionModeID.h"

#include "VeltoCore/Support/JsonCoding.h"
#include "runtime/Text.h"

namespace velto::core {

std::optional<TranscriptionModeID> TranscriptionModeID::parse(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = rt::text::trimmed(*text);
    if (t.empty()) return std::nullopt;
    auto lower = rt::text::lowercased(t);
    // Matching happens after trimming and lower-casing, so " Email " gives the built-in email id
    // and "My-Mode" the custom id "my-mode".
    if (auto mode = rt::fromRawValue<TranscriptionMode>(lower)) return builtInID(*mode);
    return TranscriptionModeID(std::move(lower), std::nullopt);
}

TranscriptionModeID TranscriptionModeID::builtInID(TranscriptionMode mode) {
    return TranscriptionModeID(std::string(rt::rawValue(mode)), mode);
}

// For "email" this gives a custom id, which is unequal to the one parse returns because the
// built-in part differs.
std::optional<TranscriptionModeID> TranscriptionModeID::customID(std::string_view text) {
    auto value = rt::text::lowercased(rt::text::trimmed(text));
    if (value.empty()) return std::nullopt;
    return TranscriptionModeID(std::move(value), std::nullopt);
}

std::optional<std::string> TranscriptionModeID::customModeID() const {
    if (builtIn_) return std::nullopt;
    return rawValue_;
}

std::optional<rt::Uuid> TranscriptionModeID::customModeUUID() const {
    if (builtIn_) return std::nullopt;
    return rt::Uuid::parse(rawValue_);
}

std::optional<std::string> TranscriptionModeID::activeRawValue() const {
    // An absent built-in mode never equals off, so custom ids pass their text on.
    if (builtIn_ == TranscriptionMode::off) return std::nullopt;
    return rawValue_;
}

rt::Json TranscriptionModeID::toJson() const {
    rt::Json j = rt::Json::object();
    rt::json::set(j, "rawValue", rawValue_);
    if (builtIn_) rt::json::set(j, "builtIn", std::string(rt::rawValue(*builtIn_)));
    return j;
}

TranscriptionModeID TranscriptionModeID::fromJson(const rt::Json& j) {
    auto raw = json::requireString(j, "rawValue");
    auto builtIn = json::optionalRaw<TranscriptionMode>(j, "builtIn");
    return TranscriptionModeID(std::move(raw), builtIn);
}

}  // namespace velto::core

std::size_t std::hash<velto::core::TranscriptionModeID>::operator()(
    const velto::core::TranscriptionModeID& id) const noexcept {
    std::size_t h = std::hash<std::string>{}(id.rawValue());
    // Adding one keeps off, which becomes 1, distinct from a custom id's 0.
    std::size_t m = id.builtIn() ? static_cast<std::size_t>(*id.builtIn()) + 1 : 0;
    return h ^ (m + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
