#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URL.h"
#include "platform/net/URLSession.h"
#include "runtime/KindError.h"

namespace sonaro {

// Where the package fetches models from: the registry's base address (the public model hub
// unless overridden in code or by "REGISTRY_URL" / "MODEL_REGISTRY_URL"), the address forms
// under it, and the proxies named by "https_proxy" / "http_proxy". Makes no requests itself.
struct ModelRegistry {
    struct ErrorCases;
    using Error = velto::rt::KindError<ErrorCases>;
    struct ErrorCases {
        enum class Kind { invalidURL };
        std::string describe(Kind) const { return "Invalid URL construction: " + text; }

        std::string text;  // the address that failed to form
    };

    static constexpr std::string_view defaultBaseURL = "https://huggingface.co";

    // The override, else "REGISTRY_URL", else "MODEL_REGISTRY_URL" (as found, even when empty,
    // read on every call), else the public hub.
    static std::string baseURL();
    // Sets (or, with nothing, clears) the process-wide override.
    static void setBaseURL(std::optional<std::string> base);

    // base + "/" + repo + "/resolve/main/" + path
    static velto::platform::URL resolveModelURL(std::string_view repo, std::string_view path);
    // base + "/datasets/" + repo + "/resolve/main/" + path
    static velto::platform::URL resolveDatasetURL(std::string_view repo, std::string_view path);
    // base + "/api/models/" + repo + "/" + path
    static velto::platform::URL modelsAPIURL(std::string_view repo, std::string_view path);
    // base + "/api/datasets/" + repo + "/" + path
    static velto::platform::URL datasetsAPIURL(std::string_view repo, std::string_view path);
    // base + "/datasets/" + repo + "/resolve/main"
    static std::string datasetResolveBase(std::string_view repo);

    // The proxies of "https_proxy" and "http_proxy" (host and explicit port of each; scheme,
    // credentials and path ignored); nothing when neither yields one. Computed on every call.
    static std::optional<velto::platform::ProxyConfiguration> configuredProxies();

    // The proxy variable's value without user information, for log lines.
    static std::string redactedProxyValue(std::string_view value);
};

}  // namespace sonaro
