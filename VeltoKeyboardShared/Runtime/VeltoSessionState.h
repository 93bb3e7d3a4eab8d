/*
 * Names the states of a session and of a run, and gives each the text under which it is stored.
 * VeltoSharedStore writes that text and looks it up again when reading, falling back to inactive
 * or idle if the table does not hold it. The two sets are separate, although starting, stopping
 * and error occur in both.
 */
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "runtime/RawValue.h"

namespace velto::keyboard {

// State of the dictation session shared with the keyboard.
enum class VeltoSessionState { inactive, starting, active, stopping, error };

}  // namespace velto::keyboard

template <>
struct velto::rt::RawValueTable<velto::keyboard::VeltoSessionState> {
    using S = keyboard::VeltoSessionState;
    // Changing a text here makes values already stored under the old one unknown, and they then
    // read as inactive.
    static constexpr std::array entries{
        std::pair{S::inactive, std::string_view("inactive")},
        std::pair{S::starting, std::string_view("starting")},
        std::pair{S::active, std::string_view("active")},
        std::pair{S::stopping, std::string_view("stopping")},
        std::pair{S::error, std::string_view("error")},
    };
};

namespace velto::keyboard {

// State of the current run.
enum class VeltoRunState { idle, starting, listening, stopping, finalReady, error };

}  // namespace velto::keyboard

template <>
struct velto::rt::RawValueTable<velto::keyboard::VeltoRunState> {
    using R = keyboard::VeltoRunState;
    // finalReady is stored as "final_ready", so the text cannot be derived from the enumerator's
    // name.
    static constexpr std::array entries{
        std::pair{R::idle, std::string_view("idle")},
        std::pair{R::starting, std::string_view("starting")},
        std::pair{R::listening, std::string_view("listening")},
        std::pair{R::stopping, std::string_view("stopping")},
        std::pair{R::finalReady, std::string_view("final_ready")},
        std::pair{R::error, std::string_view("error")},
    };
};
