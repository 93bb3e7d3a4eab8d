#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VeltoCore/Models/TranscriptionMode.h"
#include "runtime/Json.h"
#include "runtime/Uuid.h"

namespace velto::core {

// The selected mode: a built-in mode, or a custom mode named by the lower-case text of its
// UUID. This is how the persisted "selectedMode" is read.
class TranscriptionModeID {
public:
    // Decoding builds any pair; it does not check that the two agree.
    TranscriptionModeID(std::string rawValue, std::optional<TranscriptionMode> builtIn)
        : rawValue_(std::move(rawValue)), builtIn_(builtIn) {}

    // Trimmed and lower-cased: the six mode words give built-in ids, any other non-empty text a
    // custom id; absent or blank text gives nothing.
    static std::optional<TranscriptionModeID> parse(const std::optional<std::string>& text);
    static TranscriptionModeID builtInID(TranscriptionMode mode);
    // A custom id from the trimmed, lower-cased text; nothing when blank. Does not test whether
    // the text names a built-in mode.
    static std::optional<TranscriptionModeID> customID(std::string_view text);

    const std::string& rawValue() const { return rawValue_; }
    const std::optional<TranscriptionMode>& builtIn() const { return builtIn_; }

    bool isCustom() const { return !builtIn_.has_value(); }
    // The raw value of a custom id; nothing for a built-in one.
    std::optional<std::string> customModeID() const;
    // The custom mode's UUID when the raw value is UUID text (either case); else nothing.
    std::optional<rt::Uuid> customModeUUID() const;
    // Same as customModeUUID(), under the name the dictation and shared reducers use.
    std::optional<rt::Uuid> customModeId() const { return customModeUUID(); }
    // What an editing or streaming request sends as its mode: nothing for `off`.
    std::optional<std::string> activeRawValue() const;

    // Keys "rawValue" and "builtIn" (the latter only when present).
    rt::Json toJson() const;
    static TranscriptionModeID fromJson(const rt::Json& j);

    friend bool operator==(const TranscriptionModeID&, const TranscriptionModeID&) = default;

private:
    std::string rawValue_;
    std::optional<TranscriptionMode> builtIn_;
};

inline void to_json(rt::Json& j, const TranscriptionModeID& v) { j = v.toJson(); }
inline void from_json(const rt::Json& j, TranscriptionModeID& v) { v = TranscriptionModeID::fromJson(j); }

}  // namespace velto::core

template <>
struct std::hash<velto::core::TranscriptionModeID> {
    std::size_t operator()(const velto::core::TranscriptionModeID& id) const noexcept;
};
