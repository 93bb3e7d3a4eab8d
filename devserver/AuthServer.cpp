/*
 * Plays an authentication backend on a test server: install() registers the route handlers, which
 * keep users, sessions and pending browser sign-ins in maps guarded by one mutex. A sign-in route
 * picks or creates a user, createSession() stores a session under a random token and builds its
 * cookie, and sessionOf() later finds the session again from the cookie a request brings. The
 * helpers working on the maps do not lock, so a handler takes the mutex before calling them. The
 * public methods defined here lock for themselves and let a test add users, force failures, hold
 * replies and read counters.
 */
#include "devserver/AuthServer.h"

#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

namespace velto::devserver {

namespace {

using Json = nlohmann::json;

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Formats seconds since 1970 as a UTC timestamp with milliseconds; 1.7e9 gives
// 2023-11-14T22:13:20.000Z. floor, unlike a plain cast, keeps the fraction non-negative before
// 1970 as well: -0.5 splits into second -1 and 500 ms.
std::string isoDate(double seconds) {
    auto whole = static_cast<std::time_t>(std::floor(seconds));
    int millis = static_cast<int>((seconds - std::floor(seconds)) * 1000);
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

// Writes each of the 16 random bytes as two hex digits, high half first, so a token has 32
// characters and byte 0xA7 becomes "a7". The digits need no escaping in a cookie or a URL.
std::string randomToken() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Keeps letters, digits and "-._~" and turns every other byte into % and two hex digits, so "; "
// becomes "%3B%20". The loop variable is unsigned because isalnum and the digit lookup both need a
// non-negative value for bytes above 127.
std::string percentEncode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

Response error(int status, const std::string& code, const std::string& message) {
    return Response::json(Json{{"code", code}, {"message", message}}.dump(), status);
}

// Gives nullopt both for text that does not parse, where the parser throws, and for valid JSON
// that is not an object, such as "[]". Handlers can therefore look up keys in the result without
// checking its type.
std::optional<Json> jsonBody(const RecordedRequest& request) {
    try {
        auto j = Json::parse(request.body);
        if (j.is_object()) return j;
    } catch (...) {
    }
    return std::nullopt;
}

// A missing key and a value of another type both read as an empty string, so callers test for
// empty() alone.
std::string text(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

AuthServer::AuthServer(TestServer& server, std::string basePath)
    : server_(server), basePath_(std::move(basePath)) {
    install();
}

AuthServer::~AuthServer() {
    server_.stop();
}

std::string AuthServer::addUser(std::string email, std::string password, std::string name) {
    std::lock_guard lock(mutex_);
    // Users and sessions draw on the same counter, so their numbers interleave: a first user is
    // "user-1" and the session opened for it next is "session-2".
    std::string id = "user-" + std::to_string(++counter_);
    users_[id] = User{id,           std::move(email),    std::move(name),
                      std::nullopt, std::move(password), {"credential"}};
    return id;
}

void AuthServer::forceSessionStatus(std::optional<int> status) {
    std::lock_guard lock(mutex_);
    forcedSessionStatus_ = status;
}

// The handler reads this flag once, before it waits. Clearing it therefore affects later requests,
// while one already waiting stays held until it is released.
void AuthServer::stallSessionRoute(bool stall) {
    std::lock_guard lock(mutex_);
    stallSession_ = stall;
}

// Adds to what is still pending instead of replacing it: calls with 1 and then 2 hold the next
// three lists.
void AuthServer::stallNextAccountLists(int count) {
    std::lock_guard lock(mutex_);
    accountListStalls_ += count;
}

// Leaves the users, the pending browser sign-ins and lastToken_ as they are, so lastSessionToken()
// may afterwards return a token that no longer opens a session.
void AuthServer::revokeAllSessions() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

std::size_t AuthServer::sessionRequestCount() const {
    std::lock_guard lock(mutex_);
    return sessionRequests_;
}

std::size_t AuthServer::liveSessionCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::optional<std::string> AuthServer::lastSessionToken() const {
    std::lock_guard lock(mutex_);
    return lastToken_;
}

// Call with mutex_ held. It also sets lastToken_, which the sign-in handlers dereference right
// afterwards under the same lock to put the token in their reply.
std::string AuthServer::createSession(const std::string& userId) {
    // The lifetime of 7 * 24 * 3600 = 604800 seconds equals the Max-Age in the cookie text below;
    // change the two together so that browser and server agree on the expiry.
    SessionRecord s{"session-" + std::to_string(++counter_), randomToken(), userId, nowSeconds(),
                    nowSeconds() + 7 * 24 * 3600};
    sessions_[s.token] = s;
    lastToken_ = s.token;
    return std::string(sessionCookieName) + "=" + s.token +
           "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax";
}

// Call with mutex_ held. Returns a copy of the record, so the caller may erase the session from
// the map and still use the result.
std::optional<AuthServer::SessionRecord> AuthServer::sessionOf(
    const RecordedRequest& request) const {
    auto header = request.header("Cookie");
    if (!header) return std::nullopt;
    std::string prefix = std::string(sessionCookieName) + "=";
    std::size_t start = 0;
    // Walks the pairs between semicolons. For "a=1; better-auth.session_token=T" the first pass
    // sees "a=1" and goes on at index 4; the second strips the leading space and finds the name. A
    // trailing semicolon merely yields one empty pair.
    while (start <= header->size()) {
        auto end = header->find(';', start);
        std::string pair = header->substr(start, end == std::string::npos ? end : end - start);
        while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
        // The prefix includes "=", so a cookie whose name only begins the same way does not match.
        // The first cookie of this name decides: if its token is unknown or expired, the search
        // ends without a session.
        if (pair.rfind(prefix, 0) == 0) {
            auto it = sessions_.find(pair.substr(prefix.size()));
            if (it != sessions_.end() && it->second.expiresAt > nowSeconds()) return it->second;
            return std::nullopt;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Returns text, which the handlers parse again to nest the user as an object in their replies. The
// dates are constant, so replies do not vary with the clock there.
std::string AuthServer::userJson(const User& u) const {
    Json j = {{"id", u.id},
              {"email", u.email},
              {"name", u.name},
              {"emailVerified", true},
              {"createdAt", isoDate(1.7e9)},
              {"updatedAt", isoDate(1.7e9)}};
    j["image"] = u.image ? Json(*u.image) : Json(nullptr);
    return j.dump();
}

std::string& AuthServer::findOrCreateSocialUser(const std::string& provider,
                                                const std::string& subject) {
    std::string email = provider + "-" + subject + "@example.com";
    for (auto& [id, u] : users_)
        if (u.email == email) return users_[id].id;
    std::string id = "user-" + std::to_string(++counter_);
    // The empty password marks an account without one, which the e-mail sign-in refuses.
    users_[id] = User{id, email, provider + " user", std::nullopt, "", {provider}};
    // The reference points into the map's node, and std::map keeps its nodes in place when other
    // users are added.
    return users_[id].id;
}

// Runs once, from the constructor. The handlers capture only this; base serves to build the paths
// during registration and is not used by them later.
void AuthServer::install() {
    const std::string& base = basePath_;

    server_.route("POST", base + "/sign-up/email", [this](Exchange& ex) {
        auto body = jsonBody(ex.request());
        if (!body || text(*body, "email").empty() || text(*body, "password").empty())
            return ex.respond(error(400, "INVALID_EMAIL", "Invalid email"));
        std::lock_guard lock(mutex_);
        // The address must be new. The check and the insertion share one lock, so two simultaneous
        // sign-ups with the same address cannot both succeed.
        for (const auto& [id, u] : users_)
            if (u.email == text(*body, "email"))
                return ex.respond(error(422, "EMAIL_ALREADY_EXISTS", "User already exists"));
        std::string id = "user-" + std::to_string(++counter_);
        users_[id] = User{id,           text(*body, "email"),    text(*body, "name"),
                          std::nullopt, text(*body, "password"), {"credential"}};
        auto cookie = createSession(id);
        Json reply = {{"user", Json::parse(userJson(users_[id]))}, {"token", *lastToken_}};
        ex.respond(Response::json(reply.dump()).header("Set-Cookie", cookie));
    });

    server_.route("POST", base + "/sign-in/email", [this](Exchange& ex) {
        auto body = jsonBody(ex.request());
        if (!body) return ex.respond(error(400, "INVALID_EMAIL", "Invalid body"));
        std::lock_guard lock(mutex_);
        for (const auto& [id, u] : users_) {
            if (u.email != text(*body, "email")) continue;
            // Leaving the loop leads to the same 401 as an unknown address, so the reply does not
            // tell which of the two was wrong.
            if (u.password.empty() || u.password != text(*body, "password")) break;
            auto cookie = createSession(id);
            Json reply = {
                {"user", Json::parse(userJson(u))}, {"token", *lastToken_}, {"redirect", false}};
            return ex.respond(Response::json(reply.dump()).header("Set-Cookie", cookie));
        }
        ex.respond(error(401, "INVALID_EMAIL_OR_PASSWORD", "Invalid email or password"));
    });

    server_.route("POST", base + "/sign-in/social", [this](Exchange& ex) {
        auto body = jsonBody(ex.request());
        if (!body) return ex.respond(error(400, "INVALID_CALLBACK_REQUEST", "Invalid body"));
        std::string provider = text(*body, "provider");
        if (provider != "github" && provider != "google" && provider != "apple")
            return ex.respond(error(404, "PROVIDER_NOT_FOUND", "Provider not found"));
        std::lock_guard lock(mutex_);
        // An identity token signs the user in at once, without a browser. Its text serves as the
        // subject, so repeating a token returns to the same user and a different token creates
        // another.
        if (body->contains("idToken")) {
            std::string token = text(body->at("idToken"), "token");
            if (token.empty()) return ex.respond(error(401, "INVALID_TOKEN", "Invalid token"));
            std::string id = findOrCreateSocialUser(provider, token);
            auto cookie = createSession(id);
            Json reply = {{"redirect", false},
                          {"token", *lastToken_},
                          {"user", Json::parse(userJson(users_[id]))}};
            return ex.respond(Response::json(reply.dump()).header("Set-Cookie", cookie));
        }
        // Without an identity token the sign-in is only recorded here. No user or session exists
        // until the proxy route below receives the address containing this flow key.
        std::string flow = randomToken();
        flows_[flow] = Flow{provider, text(*body, "callbackURL")};
        Json reply = {{"redirect", true},
                      {"url", server_.url("/oauth/" + provider + "/authorize?flow=" + flow)}};
        ex.respond(Response::json(reply.dump()));
    });

    // The provider's consent is taken as given: the proxy signs the provider's user in and
    // sends the browser to the application's callback with the cookie and the state.
    server_.route("GET", base + "/expo-authorization-proxy", [this](Exchange& ex) {
        auto items = ex.request().queryItems();
        auto authorization = items["authorizationURL"];
        // Everything after the five characters of "flow=" is taken as the key, so flow has to stay
        // the last parameter of the address built by the social sign-in route.
        auto at = authorization.find("flow=");
        std::lock_guard lock(mutex_);
        auto flow =
            at == std::string::npos ? flows_.end() : flows_.find(authorization.substr(at + 5));
        if (flow == flows_.end() || flow->second.callbackURL.empty())
            return ex.respond(error(400, "INVALID_CALLBACK_REQUEST", "Unknown sign-in"));
        std::string id = findOrCreateSocialUser(flow->second.provider, "browser");
        // This is the whole Set-Cookie text with its attributes, not just the token; percentEncode
        // keeps its semicolons and equals signs from breaking up the callback's query.
        auto cookie = createSession(id);
        std::string location = flow->second.callbackURL + "?cookie=" + percentEncode(cookie);
        if (items.count("state")) location += "&state=" + percentEncode(items["state"]);
        // Each flow works once: a repeated request finds no entry and gets the 400. The erase
        // comes after the last use of the iterator, which it invalidates.
        flows_.erase(flow);
        ex.respond(Response::redirect(location));
    });

    server_.route("GET", base + "/get-session", [this](Exchange& ex) {
        bool stall;
        {
            std::lock_guard lock(mutex_);
            ++sessionRequests_;
            stall = stallSession_;
        }
        if (stall) ex.stall();
        // The state is read after the wait, so a status forced or a session revoked in the
        // meantime shows in this reply.
        std::lock_guard lock(mutex_);
        // The forced status comes before the cookie is looked at, so it applies with or without a
        // valid session.
        if (forcedSessionStatus_)
            return ex.respond(error(*forcedSessionStatus_,
                                    *forcedSessionStatus_ == 401 ? "UNAUTHORIZED" : "FORBIDDEN",
                                    "Session refused"));
        auto s = sessionOf(ex.request());
        // Having no session is not an error on this route: the body is the JSON value null.
        if (!s) return ex.respond(Response::json("null"));
        Json session = {{"id", s->id},
                        {"userId", s->userId},
                        {"token", s->token},
                        {"expiresAt", isoDate(s->expiresAt)},
                        {"createdAt", isoDate(s->createdAt)},
                        {"updatedAt", isoDate(s->createdAt)},
                        {"ipAddress", "127.0.0.1"}};
        Json user = Json::parse(userJson(users_[s->userId]));
        user["plan"] = "pro";
        ex.respond(Response::json(Json{{"session", session}, {"user", user}}.dump()));
    });

    server_.route("POST", base + "/sign-out", [this](Exchange& ex) {
        std::lock_guard lock(mutex_);
        // Signing out without a session succeeds as well, and the cookie is cleared either way,
        // since Max-Age=0 makes the browser drop it.
        if (auto s = sessionOf(ex.request())) sessions_.erase(s->token);
        ex.respond(Response::json(Json{{"success", true}}.dump())
                       .header("Set-Cookie", std::string(sessionCookieName) +
                                                 "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"));
    });

    server_.route("GET", base + "/list-accounts", [this](Exchange& ex) {
        // Built in a lambda so that the lock ends with it, before any wait. Unlike the session
        // route, a sign-out during the wait does not alter this reply.
        Response reply = [&] {
            std::lock_guard lock(mutex_);
            auto s = sessionOf(ex.request());
            if (!s) return error(401, "UNAUTHORIZED", "Unauthorized");
            Json list = Json::array();
            int n = 0;
            for (const auto& provider : users_[s->userId].providers)
                list.push_back({{"id", "account-" + std::to_string(++n)},
                                {"providerId", provider},
                                {"accountId", s->userId + "-" + provider},
                                {"userId", s->userId},
                                {"scopes", Json::array()},
                                {"createdAt", isoDate(1.7e9)},
                                {"updatedAt", isoDate(1.7e9)}});
            return Response::json(list.dump());
        }();
        bool stall;
        {
            std::lock_guard lock(mutex_);
            // A request without a session uses up one of the pending stalls too, and its 401 is
            // held in the same way.
            stall = accountListStalls_ > 0;
            if (stall) --accountListStalls_;
        }
        // The reply, made for the session the request came with, is held on its way.
        if (stall) ex.stall();
        ex.respond(reply);
    });

    server_.route("GET", base + "/list-sessions", [this](Exchange& ex) {
        std::lock_guard lock(mutex_);
        auto s = sessionOf(ex.request());
        if (!s) return ex.respond(error(401, "UNAUTHORIZED", "Unauthorized"));
        Json list = Json::array();
        // The map is ordered by token, so the list follows the random tokens and not the order in
        // which the sessions were opened.
        for (const auto& [token, r] : sessions_)
            if (r.userId == s->userId)
                list.push_back({{"id", r.id},
                                {"userId", r.userId},
                                {"token", r.token},
                                {"expiresAt", isoDate(r.expiresAt)},
                                {"createdAt", isoDate(r.createdAt)},
                                {"updatedAt", isoDate(r.createdAt)}});
        ex.respond(Response::json(list.dump()));
    });

    server_.route("POST", base + "/update-user", [this](Exchange& ex) {
        std::lock_guard lock(mutex_);
        auto s = sessionOf(ex.request());
        if (!s) return ex.respond(error(401, "UNAUTHORIZED", "Unauthorized"));
        // A missing or unreadable body counts as an empty object: nothing changes and the reply
        // still reports success.
        auto body = jsonBody(ex.request()).value_or(Json::object());
        auto& u = users_[s->userId];
        // Only strings are taken over; a missing key or a value of another type, null included,
        // leaves the field as it was.
        if (body.contains("name") && body["name"].is_string()) u.name = body["name"];
        if (body.contains("image") && body["image"].is_string()) u.image = body["image"];
        ex.respond(Response::json(Json{{"status", true}}.dump()));
    });
}

}  // namespace velto::devserver
