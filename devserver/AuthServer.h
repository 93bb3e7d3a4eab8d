#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devserver/TestServer.h"

namespace velto::devserver {

// A substitute authentication server on a TestServer, below `basePath` ("/api/auth"): e-mail
// sign-up and sign-in, social sign-in with an identity token or through the browser (provider
// address, authorization proxy, callback on the application's scheme with "cookie" and
// "state"), the session route, sign-out, linked accounts, sessions and user updates. The
// session lives in the cookie "better-auth.session_token". Errors are JSON objects with "code"
// and "message".
class AuthServer {
public:
    struct User {
        std::string id;
        std::string email;
        std::string name;
        std::optional<std::string> image;
        std::string password;  // empty: no password account
        std::vector<std::string> providers;
    };

    explicit AuthServer(TestServer& server, std::string basePath = "/api/auth");
    // Stops the server: its routes use this object.
    ~AuthServer();
    AuthServer(const AuthServer&) = delete;
    AuthServer& operator=(const AuthServer&) = delete;

    std::string baseURL() const { return server_.url(basePath_); }
    std::string addUser(std::string email, std::string password, std::string name);

    // The session route answers with this status and an error body while set.
    void forceSessionStatus(std::optional<int> status);
    // The session route waits (TestServer::releaseStall) before answering while set.
    void stallSessionRoute(bool stall);
    // The replies to the next `count` linked-account lists are held (TestServer::releaseStall).
    void stallNextAccountLists(int count = 1);
    // Forgets every session, as a server-side sign-out everywhere would.
    void revokeAllSessions();
    std::size_t sessionRequestCount() const;
    std::size_t liveSessionCount() const;
    // The token of the session cookie the server set last.
    std::optional<std::string> lastSessionToken() const;

    static constexpr const char* sessionCookieName = "better-auth.session_token";

private:
    struct SessionRecord {
        std::string id;
        std::string token;
        std::string userId;
        double createdAt;
        double expiresAt;
    };
    struct Flow {
        std::string provider;
        std::string callbackURL;
    };

    void install();
    std::string createSession(const std::string& userId);  // returns the Set-Cookie text
    std::optional<SessionRecord> sessionOf(const RecordedRequest& request) const;
    std::string userJson(const User& user) const;
    std::string& findOrCreateSocialUser(const std::string& provider, const std::string& subject);

    TestServer& server_;
    std::string basePath_;
    mutable std::mutex mutex_;
    std::map<std::string, User> users_;              // by id
    std::map<std::string, SessionRecord> sessions_;  // by token
    std::map<std::string, Flow> flows_;
    std::optional<int> forcedSessionStatus_;
    bool stallSession_ = false;
    int accountListStalls_ = 0;
    std::size_t sessionRequests_ = 0;
    std::optional<std::string> lastToken_;
    std::uint64_t counter_ = 0;
};

}  // namespace velto::devserver
