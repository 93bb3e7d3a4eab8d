#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URL.h"
#include "runtime/Json.h"

namespace velto::client {

// The three service URLs of the product's server, all derived from one base URL.
struct VeltoAPIEndpoints {
    platform::URL rootURL;
    // The base of every REST operation: the root itself, as the operation paths begin with "/api".
    platform::URL apiServerURL;
    // The root followed by "api" and "auth".
    platform::URL betterAuthURL;

    // From a base URL, used as it is.
    explicit VeltoAPIEndpoints(const platform::URL& base);

    // The endpoints of the configured base URL, resolved afresh on every call: the environment
    // variable "VELTO_API_URL", else the information dictionary's "VELTO_API_URL", else the
    // production URL. A rejected override is skipped for the next source.
    static VeltoAPIEndpoints current();
    // The same resolution from given sources (the environment's text when the variable is set,
    // the information dictionary's value, null when absent).
    static VeltoAPIEndpoints resolve(const std::optional<std::string>& environmentValue,
                                     const rt::Json& infoValue);

    // The normalised URL of an acceptable candidate: trimmed, parsed, with an "http" or "https"
    // scheme (any letter case), and not one that would send the session cookie in the clear to
    // a host other than this machine (plain http is accepted for loopback hosts only).
    static std::optional<platform::URL> validatedBaseURL(std::string_view candidate);
    // Without trailing slashes of the path (a path of "/" becomes empty), query or fragment.
    static platform::URL normalizedBaseURL(const platform::URL& url);

    // Whether the session cookie may go to this URL: https (or wss), or http (or ws) to a
    // loopback host ("localhost", 127.0.0.0/8, ::1).
    static bool allowsSessionCookie(const platform::URL& url);

    friend bool operator==(const VeltoAPIEndpoints&, const VeltoAPIEndpoints&) = default;
};

// The built-in base URLs, each parsed once on first use.
struct VeltoAPIEnvironment {
    static constexpr std::string_view productionText = "https://api.velto.app";
    static constexpr std::string_view localDevelopmentText = "https://velto.localhost";

    static const platform::URL& production();
    static const platform::URL& localDevelopment();
};

// Shorthands that resolve the endpoints on every read.
struct VeltoAPI {
    static VeltoAPIEndpoints endpoints() { return VeltoAPIEndpoints::current(); }
    static platform::URL rootURL() { return endpoints().rootURL; }
    static platform::URL apiServerURL() { return endpoints().apiServerURL; }
    static platform::URL betterAuthURL() { return endpoints().betterAuthURL; }
};

// The name of the override, in the environment and in the information dictionary.
inline constexpr std::string_view veltoAPIURLKey = "VELTO_API_URL";

// Trims Unicode white space and line breaks at both ends of UTF-8 text.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

}  // namespace velto::client
