#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/RawValue.h"

namespace velto::core {

// Why a dictation may not start.
enum class VeltoDictationBlockReason { signInRequired, keyboardAccessRequired };

}  // namespace velto::core

template <>
struct velto::rt::RawValueTable<velto::core::VeltoDictationBlockReason> {
    static constexpr std::array entries{
        std::pair{core::VeltoDictationBlockReason::signInRequired,
                  std::string_view("signInRequired")},
        std::pair{core::VeltoDictationBlockReason::keyboardAccessRequired,
                  std::string_view("keyboardAccessRequired")},
    };
};

namespace velto::core {

// Whether a dictation may start: signing in comes first, then the keyboard's full access.
struct VeltoDictationGate {
    VeltoDictationGate() = delete;
    static constexpr std::optional<VeltoDictationBlockReason> blockReason(
        bool isSignedIn, bool keyboardHasFullAccess) {
        if (!isSignedIn) return VeltoDictationBlockReason::signInRequired;
        if (!keyboardHasFullAccess) return VeltoDictationBlockReason::keyboardAccessRequired;
        return std::nullopt;
    }
};

}  // namespace velto::core
