/*
 * Reduces a model id to one "cloud/" form, and recognises the diarizing provider by that form when
 * the provider's own text does not settle it.
 */
#include "VeltoClient/Replies/VeltoModelIDs.h"

#include <cctype>

#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "runtime/Text.h"

namespace velto::client {

std::string VeltoModelIDs::normalizedCloudModelID(std::string_view modelID) {
    auto trimmed = trimmingWhitespaceAndNewlines(modelID);
    if (trimmed.empty()) return {};
    std::string_view last;
    std::size_t pos = 0;
    // A trailing slash leaves pos equal to the size, which substr still accepts and answers with
    // an empty segment.
    while (pos <= trimmed.size()) {
        auto slash = trimmed.find('/', pos);
        auto segment = trimmed.substr(
            pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        // Empty segments never replace last, so "a/b//" gives "cloud/b".
        if (!segment.empty()) last = segment;
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return "cloud/" + std::string(last.empty() ? trimmed : last);
}

bool VeltoModelIDs::isSarvamModel(const std::optional<std::string>& modelID,
                                  const std::optional<std::string>& provider) {
    if (provider) {
        if (rt::text::asciiLowercased(trimmingWhitespaceAndNewlines(*provider)) == "sarvam")
            return true;
    }
    // Another provider does not rule the model out: the id still decides, in its exact letter
    // case.
    if (!modelID) return false;
    return normalizedCloudModelID(*modelID) == "cloud/s1";
}

}  // namespace velto::client
