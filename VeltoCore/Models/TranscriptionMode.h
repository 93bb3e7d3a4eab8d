#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "runtime/RawValue.h"

namespace velto::core {

// The built-in ways recognised text is rewritten before delivery; the raw value is the id.
enum class TranscriptionMode { off, auto_, notes, email, chat, code };

}  // namespace velto::core

template <>
struct velto::rt::RawValueTable<velto::core::TranscriptionMode> {
    static constexpr std::array entries{
        std::pair{core::TranscriptionMode::off, std::string_view("off")},
        std::pair{core::TranscriptionMode::auto_, std::string_view("auto")},
        std::pair{core::TranscriptionMode::notes, std::string_view("notes")},
        std::pair{core::TranscriptionMode::email, std::string_view("email")},
        std::pair{core::TranscriptionMode::chat, std::string_view("chat")},
        std::pair{core::TranscriptionMode::code, std::string_view("code")},
    };
};

namespace velto::core {

std::string_view displayName(TranscriptionMode mode);
std::string_view description(TranscriptionMode mode);

}  // namespace velto::core
