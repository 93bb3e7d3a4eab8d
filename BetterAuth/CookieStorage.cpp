#include "BetterAuth/CookieStorage.h"

#include <algorithm>

#include "BetterAuth/Coding.h"
#include "BetterAuth/Errors.h"
#include "BetterAuth/SetCookie.h"
#include "BetterAuth/URLRules.h"

namespace betterauth {

namespace J = velto::rt::json;

namespace {

Json makeCookieData(const HTTPCookie& c) {
    Json j = {{"name", c.name()}, {"value", c.value()},       {"domain", c.domain()},
              {"path", c.path()}, {"isSecure", c.isSecure()}, {"isHTTPOnly", c.isHTTPOnly()}};
    if (c.expiresDate()) j["expiresDate"] = encodeDate(*c.expiresDate());
    const auto& policy = c.sameSitePolicy();
    if (!policy || policy->empty() || *policy == "None")
        j["sameSitePolicy"] = "None";
    else if (*policy == "Lax" || *policy == "Strict")
        j["sameSitePolicy"] = *policy;
    return j;
}

HTTPCookie::Properties readCookieData(const Json& j) {
    HTTPCookie::Properties p;
    p.name = J::require<std::string>(j, "name");
    p.value = J::require<std::string>(j, "value");
    p.domain = J::require<std::string>(j, "domain");
    p.path = J::require<std::string>(j, "path");
    if (auto seconds = J::optional<double>(j, "expiresDate"))
        p.expiresDate = Date::fromTimeIntervalSinceReferenceDate(*seconds);
    p.isSecure = J::require<bool>(j, "isSecure");
    p.isHTTPOnly = J::require<bool>(j, "isHTTPOnly");
    p.sameSitePolicy = J::optional<std::string>(j, "sameSitePolicy");
    return p;
}

bool isStorable(const HTTPCookie& c) {
    for (const auto* text : {&c.name(), &c.value(), &c.domain(), &c.path()})
        if (!J::isValidUtf8(*text)) return false;
    return true;
}

bool sameIdentity(const HTTPCookie& a, const HTTPCookie& b) {
    return a.name() == b.name() && a.domain() == b.domain() && a.path() == b.path();
}

}  // namespace

const std::vector<std::string>& CookieStorage::defaultCookiePrefixes() {
    static const std::vector<std::string> prefixes = {"__Secure-better-auth", "better-auth"};
    return prefixes;
}

CookieStorage::CookieStorage(std::shared_ptr<StorageProtocol> keychain,
                             std::vector<std::string> cookiePrefixes,
                             std::shared_ptr<velto::rt::Clock> clock)
    : keychain_(std::move(keychain)),
      cookiePrefixes_(std::move(cookiePrefixes)),
      clock_(clock ? std::move(clock) : velto::rt::ContinuousClock::shared()),
      logger_("app.velto.BetterAuth", "CookieStorage") {
    loadCookies();
}

CookieStorage::CookieStorage(std::optional<std::string> service,
                             std::vector<std::string> cookiePrefixes)
    : CookieStorage(std::make_shared<KeychainStorage>(service.value_or("BetterAuth")),
                    std::move(cookiePrefixes)) {}

CookieStorage::CookieStorage() : CookieStorage(std::nullopt, defaultCookiePrefixes()) {}

velto::rt::Date CookieStorage::now() const {
    return clock_->wallNow();
}

bool CookieStorage::isExpired(const HTTPCookie& cookie) const {
    return cookie.isExpired(now());
}

bool CookieStorage::hasPrefix(const HTTPCookie& cookie) const {
    return std::any_of(cookiePrefixes_.begin(), cookiePrefixes_.end(),
                       [&](const auto& prefix) { return cookie.name().rfind(prefix, 0) == 0; });
}

bool CookieStorage::matches(const HTTPCookie& cookie, const URL& url) const {
    if (isExpired(cookie)) return false;
    // Authentication cookies are never readable on the way.
    if (!allowsCookies(url)) return false;
    std::optional<URL> host;
    try {
        host = hostURL(url);
    } catch (const BetterAuthLibraryError&) {
        return false;
    }
    auto h = host->host();
    if (!h || *h != cookie.domain()) return false;
    std::string path = url.percentEncodedPath().empty() ? "/" : url.percentEncodedPath();
    if (path.rfind(cookie.path(), 0) != 0) return false;
    if (cookie.isSecure() && url.scheme() != std::optional<std::string>("https")) return false;
    return true;
}

std::optional<HTTPCookie> CookieStorage::getSessionCookie() const {
    std::lock_guard lock(lock_);
    for (const auto& c : cookieStore_) {
        const auto& name = c.name();
        bool session =
            name.size() >= 14 && name.compare(name.size() - 14, 14, ".session_token") == 0;
        if (hasPrefix(c) && session && !isExpired(c)) return c;
    }
    return std::nullopt;
}

std::optional<std::string> CookieStorage::getCookieHeader() const {
    std::lock_guard lock(lock_);
    std::string header;
    for (const auto& c : cookieStore_) {
        if (!hasPrefix(c) || isExpired(c)) continue;
        if (!header.empty()) header += "; ";
        header += c.name() + "=" + c.value();
    }
    if (header.empty()) return std::nullopt;
    return header;
}

void CookieStorage::storeSetCookieHeader(const std::string& header, const URL& url) {
    URL host = hostURL(url);
    auto parsed = parseSetCookieHeader(header, host, now());
    {
        std::lock_guard lock(lock_);
        mergeLocked(parsed, host);
    }
    saveCookies();
}

std::vector<HTTPCookie> CookieStorage::cookies() const {
    std::lock_guard lock(lock_);
    std::vector<HTTPCookie> out;
    for (const auto& c : cookieStore_)
        if (!isExpired(c)) out.push_back(c);
    return out;
}

std::vector<HTTPCookie> CookieStorage::cookies(const URL& url) const {
    std::lock_guard lock(lock_);
    std::vector<HTTPCookie> out;
    for (const auto& c : cookieStore_)
        if (matches(c, url)) out.push_back(c);
    return out;
}

void CookieStorage::setCookie(const HTTPCookie& cookie) {
    {
        std::lock_guard lock(lock_);
        mergeLocked({cookie});
    }
    saveCookies();
}

void CookieStorage::setCookies(const std::vector<HTTPCookie>& cookies,
                               const std::optional<URL>& url, const std::optional<URL>&) {
    {
        std::lock_guard lock(lock_);
        mergeLocked(cookies, url);
    }
    saveCookies();
}

void CookieStorage::deleteCookie(const HTTPCookie& cookie) {
    {
        std::lock_guard lock(lock_);
        std::erase_if(cookieStore_, [&](const HTTPCookie& c) {
            return c.name() == cookie.name() && c.domain() == cookie.domain();
        });
    }
    saveCookies();
}

void CookieStorage::removeCookies(velto::rt::Date) {
    {
        std::lock_guard lock(lock_);
        cookieStore_.clear();
    }
    saveCookies();
}

void CookieStorage::storeCookies(const std::vector<HTTPCookie>& cookies,
                                 const std::optional<URL>& taskURL) {
    if (!taskURL) return;
    {
        std::lock_guard lock(lock_);
        mergeLocked(cookies, taskURL);
    }
    saveCookies();
}

std::optional<std::vector<HTTPCookie>> CookieStorage::cookiesForTask(
    const std::optional<URL>& taskURL) const {
    if (!taskURL) return std::nullopt;
    return cookies(*taskURL);
}

void CookieStorage::mergeLocked(const std::vector<HTTPCookie>& cookies,
                                const std::optional<URL>& from) {
    const bool plain = from && !from->isSecure();
    for (const auto& incoming : cookies) {
        // The jar is saved as JSON text: a cookie it cannot hold is refused alone, so it cannot
        // stop every later save.
        if (!isStorable(incoming)) {
            logger_.error("Refused a cookie whose text is not UTF-8");
            continue;
        }
        if (plain &&
            std::any_of(cookieStore_.begin(), cookieStore_.end(),
                        [&](const HTTPCookie& c) { return incoming.wouldShadowSecure(c); }))
            continue;
        std::erase_if(cookieStore_, [&](const HTTPCookie& c) { return sameIdentity(c, incoming); });
        cookieStore_.push_back(incoming);
    }
}

void CookieStorage::loadCookies() {
    auto text = keychain_->get(keychainKey);
    if (!text) return;
    std::vector<HTTPCookie> loaded;
    try {
        Json list = velto::rt::json::parse(*text);
        if (!list.is_array())
            throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::typeMismatch, "",
                                           "expected an array");
        std::vector<HTTPCookie::Properties> records;
        for (const auto& record : list) records.push_back(readCookieData(record));
        for (auto& p : records)
            if (auto c = HTTPCookie::make(std::move(p))) loaded.push_back(std::move(*c));
    } catch (const std::exception&) {
        logger_.error("Failed to load cookies");
        return;
    }
    auto before = loaded.size();
    std::erase_if(loaded, [&](const HTTPCookie& c) { return isExpired(c); });
    bool droppedExpired = loaded.size() != before;
    {
        std::lock_guard lock(lock_);
        cookieStore_ = std::move(loaded);
    }
    if (droppedExpired) saveCookies();
}

void CookieStorage::saveCookies() {
    std::lock_guard order(saveLock_);
    std::vector<HTTPCookie> snapshot;
    {
        std::lock_guard lock(lock_);
        snapshot = cookieStore_;
    }
    try {
        Json list = Json::array();
        for (const auto& c : snapshot) list.push_back(makeCookieData(c));
        keychain_->set(keychainKey, list.dump());
        logger_.debug("Saved " + std::to_string(snapshot.size()) + " cookies to keychain");
    } catch (const std::exception&) {
        logger_.error("Failed to save cookies");
    }
}

}  // namespace betterauth
