#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/HTTPCookie.h"
#include "platform/net/URL.h"
#include "runtime/Date.h"

namespace velto::platform {

// Whether a session stores the cookies its responses set.
enum class HTTPCookieAcceptPolicy { always, never };

// A cookie jar. The base class keeps cookies in memory; a subclass may override every
// operation (and keep its own list) to persist them elsewhere. Safe to use from any thread.
// A session calls cookiesForTask before each request and storeCookies after each response.
// The jar is bounded: past maximumCookiesPerSite cookies for one site (registrable domain)
// or maximumCookies in all, expired cookies go first, then the least recently set.
class HTTPCookieStorage {
public:
    static constexpr std::size_t maximumCookiesPerSite = 180;
    static constexpr std::size_t maximumCookies = 3000;

    HTTPCookieStorage() = default;
    virtual ~HTTPCookieStorage() = default;
    HTTPCookieStorage(const HTTPCookieStorage&) = delete;
    HTTPCookieStorage& operator=(const HTTPCookieStorage&) = delete;

    // The process-wide jar used by sessions made with the default configuration.
    static std::shared_ptr<HTTPCookieStorage> shared();

    // Every cookie that has not expired, in the order stored.
    virtual std::vector<HTTPCookie> cookies() const;
    // The unexpired cookies that go with a request to `url`, longer paths first.
    virtual std::vector<HTTPCookie> cookies(const URL& url) const;
    // Replaces a stored cookie of the same name, domain and path.
    virtual void setCookie(const HTTPCookie& cookie);
    // Cookies that a response from `url` set; over plain http one that would replace a Secure
    // cookie (HTTPCookie::wouldShadowSecure) is ignored.
    virtual void setCookies(const std::vector<HTTPCookie>& cookies, const std::optional<URL>& url,
                            const std::optional<URL>& mainDocumentURL);
    virtual void deleteCookie(const HTTPCookie& cookie);
    // Removes the cookies stored at or after `since`.
    virtual void removeCookies(rt::Date since);

    // For a transfer whose current request goes to `taskURL`.
    virtual void storeCookies(const std::vector<HTTPCookie>& cookies,
                              const std::optional<URL>& taskURL);
    virtual std::optional<std::vector<HTTPCookie>> cookiesForTask(
        const std::optional<URL>& taskURL) const;

protected:
    virtual rt::Date now() const { return rt::Date::systemNow(); }

private:
    struct Entry {
        HTTPCookie cookie;
        rt::Date stored;
        std::string site;  // the registrable domain the cookie counts against
    };
    void putLocked(const HTTPCookie& cookie, rt::Date now);
    void evictLocked(const std::string& site, rt::Date now);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace velto::platform
