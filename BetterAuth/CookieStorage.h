#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BetterAuth/KeychainStorage.h"
#include "BetterAuth/URLRules.h"
#include "platform/net/HTTPCookieStorage.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"

namespace betterauth {

using velto::platform::HTTPCookie;

// A cookie jar that also hands out the authentication cookies.
class CookieStorageProtocol : public velto::platform::HTTPCookieStorage {
public:
    // The first live cookie whose name begins with a prefix and ends with ".session_token".
    virtual std::optional<HTTPCookie> getSessionCookie() const = 0;
    // "name=value; ..." of every live prefixed cookie, in storage order; nothing when none.
    virtual std::optional<std::string> getCookieHeader() const = 0;
    // Stores Set-Cookie text received for `url` (reduced to its host URL). Throws
    // BetterAuthLibraryError when the URL cannot be reduced.
    virtual void storeSetCookieHeader(const std::string& header, const URL& url) = 0;
};

// The authentication client's cookie jar: cookies in memory under a lock, mirrored as one JSON
// item "better-auth.persistent-cookies" in the keychain after every change, loaded at creation.
// Cookies match a request only by exact host, path prefix and, when secure, https; and never go
// over plain http to another machine.
class CookieStorage final : public CookieStorageProtocol {
public:
    static constexpr const char* keychainKey = "better-auth.persistent-cookies";
    static const std::vector<std::string>& defaultCookiePrefixes();

    CookieStorage(std::shared_ptr<StorageProtocol> keychain,
                  std::vector<std::string> cookiePrefixes,
                  std::shared_ptr<velto::rt::Clock> clock = nullptr);
    // A KeychainStorage with `service` ("BetterAuth" when none) on the shared keychain.
    CookieStorage(std::optional<std::string> service, std::vector<std::string> cookiePrefixes);
    CookieStorage();

    std::optional<HTTPCookie> getSessionCookie() const override;
    std::optional<std::string> getCookieHeader() const override;
    void storeSetCookieHeader(const std::string& header, const URL& url) override;

    std::vector<HTTPCookie> cookies() const override;
    std::vector<HTTPCookie> cookies(const URL& url) const override;
    void setCookie(const HTTPCookie& cookie) override;
    void setCookies(const std::vector<HTTPCookie>& cookies, const std::optional<URL>& url,
                    const std::optional<URL>& mainDocumentURL) override;
    // Removes every cookie of the same name and domain, whatever its path.
    void deleteCookie(const HTTPCookie& cookie) override;
    // Empties the jar, whatever the date.
    void removeCookies(velto::rt::Date since) override;
    void storeCookies(const std::vector<HTTPCookie>& cookies,
                      const std::optional<URL>& taskURL) override;
    std::optional<std::vector<HTTPCookie>> cookiesForTask(
        const std::optional<URL>& taskURL) const override;

    const std::vector<std::string>& cookiePrefixes() const { return cookiePrefixes_; }

protected:
    velto::rt::Date now() const override;

private:
    bool isExpired(const HTTPCookie& cookie) const;
    bool hasPrefix(const HTTPCookie& cookie) const;
    bool matches(const HTTPCookie& cookie, const URL& url) const;
    // Adds or replaces cookies that a response from `from` set (none: set by the application).
    void mergeLocked(const std::vector<HTTPCookie>& cookies, const std::optional<URL>& from = {});
    void loadCookies();
    void saveCookies();

    std::shared_ptr<StorageProtocol> keychain_;
    std::vector<std::string> cookiePrefixes_;
    std::shared_ptr<velto::rt::Clock> clock_;
    mutable std::mutex lock_;
    std::vector<HTTPCookie> cookieStore_;
    // Orders the keychain writes, so the last change is the one persisted.
    std::mutex saveLock_;
    velto::rt::Logger logger_;
};

}  // namespace betterauth
