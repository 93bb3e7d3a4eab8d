/*
 * Brings language codes to one comparable spelling and cuts out their leading part.
 */
#include "VeltoCore/Models/LanguageCode.h"

#include <algorithm>

#include "runtime/Text.h"

namespace velto::core {

std::string normalizedLanguageTag(std::string_view code) {
    auto tag = rt::text::asciiLowercased(code);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::string primaryLanguageSubtag(std::string_view tag) {
    const auto start = tag.find_first_not_of('-');
    if (start == std::string_view::npos) return {};
    // Without a later hyphen the count is still at least the remaining length, so "-x" gives "x".
    return std::string(tag.substr(start, tag.find('-', start) - start));
}

}  // namespace velto::core
