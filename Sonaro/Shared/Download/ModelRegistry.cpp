/*
 * Builds registry addresses as plain strings on top of baseURL() and parses them at the end, so a
 * malformed base surfaces as an exception from the address functions and not from setBaseURL. The
 * only mutable state is the override, guarded by a mutex; the environment is read afresh when
 * needed. Proxy settings take a separate path, in which a bad value is logged and dropped instead
 * of thrown.
 */
#include "Sonaro/Shared/Download/ModelRegistry.h"

#include <cstdlib>
#include <mutex>

#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

using velto::platform::ProxyConfiguration;
using velto::platform::ProxyEndpoint;
using velto::platform::URL;

namespace {

std::mutex overrideMutex;
std::optional<std::string> baseOverride;

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// Tells an unset variable (nothing) from an empty one (an empty string). The copy matters because
// later changes to the environment may invalidate getenv's pointer.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

URL formURL(std::string text) {
    auto url = URL::parse(text);
    // The text is moved only on this failing path, where the error carries it for its message.
    if (!url) throw ModelRegistry::Error(ModelRegistry::Error::Kind::invalidURL, std::move(text));
    return *url;
}

std::optional<ProxyEndpoint> proxyEndpoint(std::string_view label, const std::string& value) {
    auto url = URL::parse(value);
    std::optional<std::string> host = url ? url->host() : std::nullopt;
    // The order of the tests matters: `!url` comes first so that port() is never called on a
    // missing URL. A value without an explicit port is rejected, as no default is filled in.
    if (!url || !host || host->empty() || !url->port()) {
        logger().warning("Invalid " + std::string(label) +
                         " proxy URL: " + ModelRegistry::redactedProxyValue(value));
        return std::nullopt;
    }
    logger().info("Configured " + std::string(label) + " proxy: " + *host + ":" +
                  std::to_string(*url->port()));
    return ProxyEndpoint{*host, *url->port()};
}

}  // namespace

std::string ModelRegistry::baseURL() {
    {
        // The lock covers only the copy of the override and is released before the environment is
        // read. An override set to an empty string still wins.
        std::lock_guard lock(overrideMutex);
        if (baseOverride) return *baseOverride;
    }
    if (auto value = environmentValue("REGISTRY_URL")) return *value;
    if (auto value = environmentValue("MODEL_REGISTRY_URL")) return *value;
    return std::string(defaultBaseURL);
}

void ModelRegistry::setBaseURL(std::optional<std::string> base) {
    std::lock_guard lock(overrideMutex);
    baseOverride = std::move(base);
}

URL ModelRegistry::resolveModelURL(std::string_view repo, std::string_view path) {
    return formURL(baseURL() + "/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

URL ModelRegistry::resolveDatasetURL(std::string_view repo, std::string_view path) {
    return formURL(baseURL() + "/datasets/" + std::string(repo) + "/resolve/main/" +
                   std::string(path));
}

URL ModelRegistry::modelsAPIURL(std::string_view repo, std::string_view path) {
    return formURL(baseURL() + "/api/models/" + std::string(repo) + "/" + std::string(path));
}

URL ModelRegistry::datasetsAPIURL(std::string_view repo, std::string_view path) {
    return formURL(baseURL() + "/api/datasets/" + std::string(repo) + "/" + std::string(path));
}

// Returns unparsed text with no trailing slash, so unlike its neighbours it does not throw on a
// malformed base.
std::string ModelRegistry::datasetResolveBase(std::string_view repo) {
    return baseURL() + "/datasets/" + std::string(repo) + "/resolve/main";
}

std::optional<ProxyConfiguration> ModelRegistry::configuredProxies() {
    ProxyConfiguration proxies;
    if (auto value = environmentValue("https_proxy"))
        proxies.https = proxyEndpoint("HTTPS", *value);
    if (auto value = environmentValue("http_proxy")) proxies.http = proxyEndpoint("HTTP", *value);
    // One bad variable does not spoil the other: its field stays empty, and only when both are
    // empty is there no configuration.
    if (proxies.isEmpty()) return std::nullopt;
    return proxies;
}

std::string ModelRegistry::redactedProxyValue(std::string_view value) {
    // The authority runs from after "://" (or the start) to the first "/", "?" or "#"; user
    // information ends at its last "@".
    std::size_t start = 0;
    if (auto scheme = value.find("://"); scheme != std::string_view::npos) start = scheme + 3;
    auto end = value.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = value.size();
    // The position found is relative to start, hence start + at + 1 below. For
    // "user:pw@host:8080/x", start is 0, end is 17 and at is 7, giving "***@host:8080/x".
    // Searching from the right keeps an "@" inside the user information from ending it early.
    auto at = value.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(value);
    return std::string(value.substr(0, start)) + "***@" + std::string(value.substr(start + at + 1));
}

}  // namespace sonaro
