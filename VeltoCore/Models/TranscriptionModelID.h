#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::core {

// Rules for model-id strings: "local/<name>" runs on the device, "cloud/<name>" on the
// product's server. Stateless; callable from any thread.
struct TranscriptionModelID {
    static constexpr std::string_view defaultLocalModelName = "parakeet-tdt-0.6b-v2";
    static constexpr std::string_view defaultLocalID = "local/parakeet-tdt-0.6b-v2";

    // The prefix followed by the name, unchanged (no trimming, no test).
    static std::string local(std::string_view modelName);
    static std::string cloud(std::string_view modelName);

    // The trimmed id begins with "local/" or "cloud/" and has at least one more character.
    static bool isNamespaced(std::string_view id);

    // Any stored, legacy or bare id to a namespaced one; never fails.
    static std::string normalize(std::string_view id);

    // The form ids are compared and stored in. Defined for ids that are empty or namespaced
    // once trimmed; any other id is given its normalised form, so it never stops the program.
    static std::string canonical(std::string_view id);

    static bool isLocal(std::string_view id);
    static bool isCloud(std::string_view id);
    static std::optional<std::string> localModelName(std::string_view id);
    static std::optional<std::string> cloudModelName(std::string_view id);
};

}  // namespace velto::core
