#pragma once

#include <functional>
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
    // That header with the value of the session cookie it carries, read together: a request
    // made for one session can tell another's cookie from its own.
    struct SessionCookieHeader {
        std::optional<std::string> header;
        std::optional<std::string> sessionToken;
    };
    virtual SessionCookieHeader getSessionCookieHeader() const {
        auto session = getSessionCookie();
        return {getCookieHeader(),
                session ? std::optional<std::string>(session->value()) : std::nullopt};
    }
    // Stores Set-Cookie text received for `url` (reduced to its host URL). Throws
    // BetterAuthLibraryError when the URL cannot be reduced.
    virtual void storeSetCookieHeader(const std::string& header, const URL& url) = 0;
    // Whether the stored cookies are in memory. Off the main thread it first waits for their
    // read, or reads them again when an earlier read failed; on the main thread it never waits.
    virtual bool loadStoredCookies() { return true; }
};

// The authentication client's cookie jar: cookies in memory under a lock, mirrored as one JSON
// item "better-auth.persistent-cookies" in the keychain after every change. Cookies match a
// request only by exact host, path prefix and, when secure, https; and never go over plain http
// to another machine.
// The keychain is an optional desktop service that may take long to answer, so the stored
// cookies are read on a task of their own from creation, and the main thread never calls the
// keychain: there the jar holds what is loaded so far, its changes are kept over the stored
// cookies once they arrive, and their saves run on a task. Off the main thread an operation
// first waits for that read, so it sees the stored cookies (a change also reads them again when
// an earlier read failed). A failed read is not an empty list: until the stored cookies could be
// read, changes are kept in memory and nothing is written over them.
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
    SessionCookieHeader getSessionCookieHeader() const override;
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
    bool loadStoredCookies() override;

    const std::vector<std::string>& cookiePrefixes() const { return cookiePrefixes_; }

protected:
    velto::rt::Date now() const override;

private:
    bool isExpired(const HTTPCookie& cookie) const;
    bool hasPrefix(const HTTPCookie& cookie) const;
    bool matches(const HTTPCookie& cookie, const URL& url) const;
    // The cookies in memory, after the stored ones arrived when called off the main thread.
    std::vector<HTTPCookie> snapshot() const;
    // Applies a change to the cookies in memory and persists it (see above).
    void change(std::function<void(std::vector<HTTPCookie>&)> edit);

    struct Jar;
    std::vector<std::string> cookiePrefixes_;
    std::shared_ptr<velto::rt::Clock> clock_;
    // The cookies and their keychain item, shared with the task that reads the stored ones.
    std::shared_ptr<Jar> jar_;
};

}  // namespace betterauth
