#include "VeltoCore/Models/TranscriptionModelID.h"

#include "runtime/Text.h"

namespace velto::core {
namespace {

constexpr std::string_view localPrefix = "local/";
constexpr std::string_view cloudPrefix = "cloud/";

bool namespacedTrimmed(std::string_view t) {
    // "Longer in characters than the prefix" is the same as longer in bytes: the prefix is ASCII.
    return (t.starts_with(localPrefix) || t.starts_with(cloudPrefix)) && t.size() > localPrefix.size();
}

}  // namespace

std::string TranscriptionModelID::local(std::string_view modelName) {
    return std::string(localPrefix) + std::string(modelName);
}

std::string TranscriptionModelID::cloud(std::string_view modelName) {
    return std::string(cloudPrefix) + std::string(modelName);
}

bool TranscriptionModelID::isNamespaced(std::string_view id) {
    return namespacedTrimmed(rt::text::trimmed(id));
}

std::string TranscriptionModelID::normalize(std::string_view id) {
    auto t = rt::text::trimmed(id);
    if (t.empty()) return std::string(defaultLocalID);
    if (namespacedTrimmed(t)) return t;
    // Ids earlier versions stored for the default on-device model.
    if (t == "parakeet-v2" || t == "parakeet:small" || t.starts_with("parakeet:"))
        return std::string(defaultLocalID);
    if (t.starts_with("parakeet-")) return local(t);
    return cloud(t);
}

std::string TranscriptionModelID::canonical(std::string_view id) {
    // Inside the domain (empty or namespaced) this is exactly the trimmed id or the default;
    // outside it, normalising keeps every caller working on a namespaced id.
    return normalize(id);
}

bool TranscriptionModelID::isLocal(std::string_view id) {
    return canonical(id).starts_with(localPrefix);
}

bool TranscriptionModelID::isCloud(std::string_view id) {
    return canonical(id).starts_with(cloudPrefix);
}

std::optional<std::string> TranscriptionModelID::localModelName(std::string_view id) {
    auto c = canonical(id);
    if (!c.starts_with(localPrefix)) return std::nullopt;
    return c.substr(localPrefix.size());
}

std::optional<std::string> TranscriptionModelID::cloudModelName(std::string_view id) {
    auto c = canonical(id);
    if (!c.starts_with(cloudPrefix)) return std::nullopt;
    return c.substr(cloudPrefix.size());
}

}  // namespace velto::core
