#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::keyboard {

// Steps the keyboard's transcription mode through a fixed list of names.
struct VeltoKeyboardModeCycle {
    static const std::vector<std::string>& modes();  // "off", "notes", "email", "chat", "auto", "code"
    // The name after the given one (trimmed, lower-cased); "off" after "code" and after any
    // name outside the list.
    static std::string next(std::string_view after);
};

}  // namespace velto::keyboard
