#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::client {

// Rules on model ids for the server's speaker labelling.
struct VeltoModelIDs {
    // "cloud/" followed by the last non-empty "/"-separated segment of the trimmed id (the trimmed
    // id itself when it has none); the empty text for an empty or blank id.
    static std::string normalizedCloudModelID(std::string_view modelID);
    // The same rule under its other name.
    static std::string normalizedCloudID(std::string_view modelID) {
        return normalizedCloudModelID(modelID);
    }

    // Whether the server's Sarvam-backed diarization labels the speakers: the provider, trimmed
    // and lower-cased, is "sarvam", or else the model id normalises to exactly "cloud/s1".
    static bool isSarvamModel(const std::optional<std::string>& modelID,
                              const std::optional<std::string>& provider);
};

}  // namespace velto::client
