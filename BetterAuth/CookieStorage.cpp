/*
 * Keeps the cookies in a shared Jar and mirrors them to one keychain item. Construction starts a
 * task that reads the stored cookies; until that succeeds, each change is applied in memory and
 * also queued, then replayed over the stored list when it arrives. Every mutator goes through
 * change() and every query of the cookies through snapshot(), which decide by the calling thread
 * whether to wait for the read. Two locks are involved: one guards the fields and is released
 * before the keychain is called, the other puts the keychain writes in order.
 */
#include "BetterAuth/CookieStorage.h"

#include <algorithm>

#include "BetterAuth/Coding.h"
#include "BetterAuth/Errors.h"
#include "BetterAuth/SetCookie.h"
#include "BetterAuth/URLRules.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"

namespace betterauth {

namespace J = velto::rt::json;

namespace {

// Builds the saved record of one cookie, with the member names that readCookieData expects. The
// expiry is left out when the cookie has none, and no policy or an empty one is written as "None".
// A policy that is none of the three known texts is left out.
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

// Reads back one record of makeCookieData. A failure on a required member leaves this function as
// an exception, and decode() then gives up the whole list.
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

// The SameSite policy needs no check here, because makeCookieData writes it only as one of three
// fixed texts.
bool isStorable(const HTTPCookie& c) {
    for (const auto* text : {&c.name(), &c.value(), &c.domain(), &c.path()})
        if (!J::isValidUtf8(*text)) return false;
    return true;
}

// Name, domain and path together identify a cookie, so two cookies of the same name under
// different paths live side by side in the jar.
bool sameIdentity(const HTTPCookie& a, const HTTPCookie& b) {
    return a.name() == b.name() && a.domain() == b.domain() && a.path() == b.path();
}

bool onMainThread() {
    return velto::rt::MainExecutor::onSharedMainThread();
}

// Adds or replaces cookies that a response from `from` set (none: set by the application).
void merge(std::vector<HTTPCookie>& store, const std::vector<HTTPCookie>& cookies,
           const std::optional<URL>& from, const velto::rt::Logger& logger) {
    const bool plain = from && !from->isSecure();
    for (const auto& incoming : cookies) {
        // The jar is saved as JSON text: a cookie it cannot hold is refused alone, so it cannot
        // stop every later save.
        if (!isStorable(incoming)) {
            logger.error("Refused a cookie whose text is not UTF-8");
            continue;
        }
        // The shadowing check applies only to a response from a URL that is not secure. Cookies
        // the application sets itself come without a URL and skip it.
        if (plain && std::any_of(store.begin(), store.end(), [&](const HTTPCookie& c) {
                return incoming.wouldShadowSecure(c);
            }))
            continue;
        // Replacing moves the cookie to the end of the list, which changes its place in the cookie
        // header. An incoming cookie that has already expired still displaces the old one, and the
        // queries then filter it out.
        std::erase_if(store, [&](const HTTPCookie& c) { return sameIdentity(c, incoming); });
        store.push_back(incoming);
    }
}

// The suffix is 14 characters long. "better-auth.session_token" has 25, so the comparison starts
// at 11. The size check comes first because a shorter name would make the subtraction wrap around.
bool isSessionCookieName(const std::string& name) {
    return name.size() >= 14 && name.compare(name.size() - 14, 14, ".session_token") == 0;
}

}  // namespace

// The state shared by the storage and its background tasks. Tasks hold it by shared pointer, so a
// read or save can finish after the CookieStorage itself is gone.
struct CookieStorage::Jar {
    // Starts as reading and ends as inMemory or unreadable. Only await() with retry leads from
    // unreadable back to reading, and nothing leaves inMemory.
    enum class Stored { reading, inMemory, unreadable };
    using Edit = std::function<void(std::vector<HTTPCookie>&)>;

    Jar(std::shared_ptr<StorageProtocol> keychain, std::shared_ptr<velto::rt::Clock> clock)
        : keychain(std::move(keychain)),
          clock(std::move(clock)),
          logger("app.velto.BetterAuth", "CookieStorage") {}

    // Waits while the stored cookies are read; reads them again first when `retry` and an
    // earlier read failed. Whether they are in memory.
    bool await(bool retry) {
        std::unique_lock l(lock);
        waiters.wait(l, [&] { return stored != Stored::reading; });
        if (stored == Stored::unreadable && retry) {
            // Set before the lock is released, so that other callers wait for this read instead of
            // starting a second one.
            stored = Stored::reading;
            l.unlock();
            read();
            l.lock();
            // Another caller may have begun a further read between the end of this one and taking
            // the lock again, so the state is waited for once more.
            waiters.wait(l, [&] { return stored != Stored::reading; });
        }
        return stored == Stored::inMemory;
    }

    // Reads the stored cookies (the caller set `reading`) and puts the changes made meanwhile
    // over them, as if they had been made after the stored cookies arrived.
    void read() {
        std::optional<std::string> text;
        try {
            text = keychain->load(keychainKey);
        } catch (const std::exception&) {
            std::lock_guard l(lock);
            // The queued changes stay in place, so a later successful read can still replay them.
            stored = Stored::unreadable;
            waiters.wakeAll();
            return;
        }
        auto loaded = decode(text);
        // Counted before expired cookies are dropped: with 5 stored and 1 expired, 4 differs from
        // 5 and the shorter list is saved even when no change is queued.
        auto before = loaded.size();
        std::erase_if(loaded, [&](const HTTPCookie& c) { return c.isExpired(clock->wallNow()); });
        std::unique_lock l(lock);
        // Replayed in the order they were made. They were already applied to the in-memory list,
        // but that list is replaced below, so nothing is applied twice to the same cookies.
        for (auto& edit : unsaved) edit(loaded);
        bool dirty = loaded.size() != before || !unsaved.empty();
        cookies = std::move(loaded);
        // Readers waiting for the stored cookies see them persisted, with what changed meanwhile.
        while (dirty) {
            // The queued changes are now part of the in-memory list that save() copies. The lock
            // must be released because save() takes it too. Changes made during the save are
            // queued again, since the state is not yet inMemory, and cause another round.
            unsaved.clear();
            l.unlock();
            save();
            l.lock();
            dirty = !unsaved.empty();
        }
        // Set under the same lock hold that found the queue empty. A concurrent change is
        // therefore either queued and saved by the loop above, or sees inMemory and saves itself.
        stored = Stored::inMemory;
        waiters.wakeAll();
    }

    // No text means an empty jar. Text that is not a list of complete records also gives an empty
    // jar, with a logged error, whereas a record that HTTPCookie::make turns down is skipped
    // alone. Neither case counts as a failed read.
    std::vector<HTTPCookie> decode(const std::optional<std::string>& text) const {
        std::vector<HTTPCookie> loaded;
        if (!text) return loaded;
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
            logger.error("Failed to load cookies");
            return {};
        }
        return loaded;
    }

    // Writes the whole list. The copy is taken after saveLock is held, so a save that runs later
    // never writes an older list than the one before it. A failure is only logged; the cookies
    // stay in memory and the next save writes them again. The caller must not hold the field lock.
    void save() {
        std::lock_guard order(saveLock);
        std::vector<HTTPCookie> snapshot;
        {
            std::lock_guard l(lock);
            snapshot = cookies;
        }
        try {
            Json list = Json::array();
            for (const auto& c : snapshot) list.push_back(makeCookieData(c));
            keychain->set(keychainKey, list.dump());
            logger.debug("Saved " + std::to_string(snapshot.size()) + " cookies to keychain");
        } catch (const std::exception&) {
            logger.error("Failed to save cookies");
        }
    }

    const std::shared_ptr<StorageProtocol> keychain;
    const std::shared_ptr<velto::rt::Clock> clock;
    const velto::rt::Logger logger;
    // Guards the fields below; never held while calling out.
    std::mutex lock;
    // Woken whenever a read ends, whether it succeeded or failed.
    velto::rt::detail::WaitQueue waiters;
    // Holds the changes made so far even while the stored cookies are still being read or could
    // not be read.
    std::vector<HTTPCookie> cookies;
    Stored stored = Stored::reading;
    // Changes made while the stored cookies are not in memory.
    std::vector<Edit> unsaved;
    // Orders the keychain writes, so the last change is the one persisted.
    std::mutex saveLock;
};

const std::vector<std::string>& CookieStorage::defaultCookiePrefixes() {
    static const std::vector<std::string> prefixes = {"__Secure-better-auth", "better-auth"};
    return prefixes;
}

CookieStorage::CookieStorage(std::shared_ptr<StorageProtocol> keychain,
                             std::vector<std::string> cookiePrefixes,
                             std::shared_ptr<velto::rt::Clock> clock)
    : cookiePrefixes_(std::move(cookiePrefixes)),
      clock_(clock ? std::move(clock) : velto::rt::ContinuousClock::shared()),
      jar_(std::make_shared<Jar>(std::move(keychain), clock_)) {
    // The jar starts in the reading state, as read() requires. The task captures the jar rather
    // than this object, which may be destroyed first.
    velto::rt::Task::detached([jar = jar_] { jar->read(); });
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

// Compares the start of the name only, so "better-auth" also covers "better-auth.session_token".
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
        // A URL that cannot be reduced to its host matches no cookie, instead of failing the
        // query.
        host = hostURL(url);
    } catch (const BetterAuthLibraryError&) {
        return false;
    }
    auto h = host->host();
    if (!h || *h != cookie.domain()) return false;
    // A URL with only a host has an empty path; treating it as "/" lets cookies stored for "/"
    // match it.
    std::string path = url.percentEncodedPath().empty() ? "/" : url.percentEncodedPath();
    if (path.rfind(cookie.path(), 0) != 0) return false;
    if (cookie.isSecure() && url.scheme() != std::optional<std::string>("https")) return false;
    return true;
}

// Returns a copy, so callers can filter it or move cookies out of it without the lock. Queries do
// not retry a failed read; they see what is in memory.
std::vector<HTTPCookie> CookieStorage::snapshot() const {
    if (!onMainThread()) jar_->await(false);
    std::lock_guard lock(jar_->lock);
    return jar_->cookies;
}

// The edit may run twice, once on the list in memory and again when the stored cookies arrive,
// possibly after the caller has returned. It must therefore own copies of its data. It runs with
// the field lock held, so it must not call back into the storage.
void CookieStorage::change(std::function<void(std::vector<HTTPCookie>&)> edit) {
    const bool main = onMainThread();
    if (!main) jar_->await(true);
    {
        std::lock_guard lock(jar_->lock);
        edit(jar_->cookies);
        // Nothing is written yet: saving now would replace stored cookies that have not been read.
        // read() saves the queued change later.
        if (jar_->stored != Jar::Stored::inMemory) {
            jar_->unsaved.push_back(std::move(edit));
            return;
        }
    }
    // Save tasks may run in any order, since each one copies the current list when its turn comes.
    if (main)
        velto::rt::Task::detached([jar = jar_] { jar->save(); });
    else
        jar_->save();
}

bool CookieStorage::loadStoredCookies() {
    if (!onMainThread()) return jar_->await(true);
    std::lock_guard lock(jar_->lock);
    return jar_->stored == Jar::Stored::inMemory;
}

std::optional<HTTPCookie> CookieStorage::getSessionCookie() const {
    for (const auto& c : snapshot())
        if (hasPrefix(c) && isSessionCookieName(c.name()) && !isExpired(c)) return c;
    return std::nullopt;
}

std::optional<std::string> CookieStorage::getCookieHeader() const {
    return getSessionCookieHeader().header;
}

// Header and token come from one snapshot, so a change on another thread cannot mix two sessions.
// Cookies a=1 and b=2 with a matching prefix would give "a=1; b=2". When several session cookies
// are live, the token is that of the first.
CookieStorageProtocol::SessionCookieHeader CookieStorage::getSessionCookieHeader() const {
    SessionCookieHeader out;
    std::string header;
    for (const auto& c : snapshot()) {
        if (!hasPrefix(c) || isExpired(c)) continue;
        if (!header.empty()) header += "; ";
        header += c.name() + "=" + c.value();
        if (!out.sessionToken && isSessionCookieName(c.name())) out.sessionToken = c.value();
    }
    if (!header.empty()) out.header = std::move(header);
    return out;
}

void CookieStorage::storeSetCookieHeader(const std::string& header, const URL& url) {
    // Reduction and parsing happen before change(), so a URL that cannot be reduced throws with
    // the jar untouched, and a replay uses the cookies already parsed.
    URL host = hostURL(url);
    auto parsed = parseSetCookieHeader(header, host, now());
    // The jar is captured as a plain pointer because the edit may be queued inside that same jar,
    // where a shared pointer would keep it alive in a cycle.
    change([parsed, host, jar = jar_.get()](std::vector<HTTPCookie>& store) {
        merge(store, parsed, host, jar->logger);
    });
}

std::vector<HTTPCookie> CookieStorage::cookies() const {
    std::vector<HTTPCookie> out;
    for (auto& c : snapshot())
        if (!isExpired(c)) out.push_back(std::move(c));
    return out;
}

std::vector<HTTPCookie> CookieStorage::cookies(const URL& url) const {
    std::vector<HTTPCookie> out;
    for (auto& c : snapshot())
        if (matches(c, url)) out.push_back(std::move(c));
    return out;
}

void CookieStorage::setCookie(const HTTPCookie& cookie) {
    change([cookie, jar = jar_.get()](std::vector<HTTPCookie>& store) {
        merge(store, {cookie}, std::nullopt, jar->logger);
    });
}

void CookieStorage::setCookies(const std::vector<HTTPCookie>& cookies,
                               const std::optional<URL>& url, const std::optional<URL>&) {
    change([cookies, url, jar = jar_.get()](std::vector<HTTPCookie>& store) {
        merge(store, cookies, url, jar->logger);
    });
}

void CookieStorage::deleteCookie(const HTTPCookie& cookie) {
    change([name = cookie.name(), domain = cookie.domain()](std::vector<HTTPCookie>& store) {
        std::erase_if(store, [&](const HTTPCookie& c) {
            return c.name() == name && c.domain() == domain;
        });
    });
}

void CookieStorage::removeCookies(velto::rt::Date) {
    // When queued, the clearing is also replayed over the stored cookies, so they do not come back
    // once they are read.
    change([](std::vector<HTTPCookie>& store) { store.clear(); });
}

void CookieStorage::storeCookies(const std::vector<HTTPCookie>& cookies,
                                 const std::optional<URL>& taskURL) {
    // Without a task URL the cookies are dropped rather than stored as if the application had set
    // them.
    if (!taskURL) return;
    setCookies(cookies, taskURL, std::nullopt);
}

std::optional<std::vector<HTTPCookie>> CookieStorage::cookiesForTask(
    const std::optional<URL>& taskURL) const {
    if (!taskURL) return std::nullopt;
    return cookies(*taskURL);
}

}  // namespace betterauth
