/*
 * Finds a mode's successor by searching the fixed list and wrapping round at its end.
 */
#include "VeltoKeyboardShared/Store/VeltoKeyboardModeCycle.h"

#include "VeltoKeyboardShared/Support/SharedText.h"

namespace velto::keyboard {

const std::vector<std::string>& VeltoKeyboardModeCycle::modes() {
    static const std::vector<std::string> list{"off", "notes", "email", "chat", "auto", "code"};
    return list;
}

std::string VeltoKeyboardModeCycle::next(std::string_view after) {
    auto name = detail::lowercased(detail::trimmed(after));
    const auto& list = modes();
    // The comparison is exact, hence the lower-casing above. "code" is at index 5 of 6, so (5 + 1)
    // % 6 gives index 0, "off".
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == name) return list[(i + 1) % list.size()];
    return "off";
}

}  // namespace velto::keyboard
