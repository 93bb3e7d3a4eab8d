/*
 * Keeps cookies in a list ordered by when each was last set, and picks from it those that go with
 * a request. Every cookie stored goes through putLocked, which removes its predecessor, appends it
 * and then trims the jar. The public methods that touch the list take the mutex themselves, while
 * the Locked helpers expect it held, since it cannot be locked twice by one thread. The task
 * methods go through the virtual setCookies and cookies, so a subclass that overrides those
 * changes them too.
 */
#include "platform/net/HTTPCookieStorage.h"

#include <algorithm>

#include "platform/net/PublicSuffix.h"
#include "runtime/Text.h"

namespace velto::platform {

namespace {
// The leading dot counts: a host-only "example.com" cookie and a ".example.com" one of the same
// name and path live side by side.
bool sameIdentity(const HTTPCookie& a, const HTTPCookie& b) {
    return a.name() == b.name() && a.path() == b.path() &&
           rt::text::equalIgnoringAsciiCase(a.domain(), b.domain());
}
// Addresses are their own site; names count against their registrable domain.
std::string siteOf(const HTTPCookie& cookie) {
    std::string_view d = cookie.domain();
    if (d.starts_with('.')) d.remove_prefix(1);
    bool address =
        d.find(':') != std::string_view::npos ||
        std::all_of(d.begin(), d.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (address) return std::string(d);
    return PublicSuffix::registrableDomain(d);
}
}  // namespace

std::shared_ptr<HTTPCookieStorage> HTTPCookieStorage::shared() {
    static auto storage = std::make_shared<HTTPCookieStorage>();
    return storage;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
    // Read before locking: now() is virtual, and an override that used this jar would deadlock
    // under the mutex.
    auto t = now();
    std::lock_guard lock(mutex_);
    std::vector<HTTPCookie> out;
    for (const auto& e : entries_)
        if (!e.cookie.isExpired(t)) out.push_back(e.cookie);
    return out;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies(const URL& url) const {
    auto t = now();
    std::vector<HTTPCookie> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_)
            if (!e.cookie.isExpired(t) && e.cookie.matches(url)) out.push_back(e.cookie);
    }
    // Stable, so cookies with paths of equal length stay in the order set.
    std::stable_sort(out.begin(), out.end(), [](const HTTPCookie& a, const HTTPCookie& b) {
        return a.path().size() > b.path().size();
    });
    return out;
}

void HTTPCookieStorage::putLocked(const HTTPCookie& cookie, rt::Date t) {
    // Erasing and appending, rather than overwriting in place, moves a cookie set again to the
    // back; eviction from the front relies on that.
    std::erase_if(entries_, [&](const Entry& e) { return sameIdentity(e.cookie, cookie); });
    // A cookie set already expired only deletes the one it replaces.
    if (cookie.isExpired(t)) return;
    auto site = siteOf(cookie);
    entries_.push_back({cookie, t, site});
    // Passes the local string, not the entry's own, because evictLocked goes on comparing with it
    // while entries are moved and erased.
    evictLocked(site, t);
}

void HTTPCookieStorage::evictLocked(const std::string& site, rt::Date t) {
    auto ofSite = [&] {
        return static_cast<std::size_t>(std::count_if(
            entries_.begin(), entries_.end(), [&](const Entry& e) { return e.site == site; }));
    };
    auto count = ofSite();
    // Within both limits nothing is removed, so expired entries may stay in the list; the readers
    // filter them out.
    if (count <= maximumCookiesPerSite && entries_.size() <= maximumCookies) return;
    // Clears expired cookies of every site, not just this one, so the count must be taken again.
    std::erase_if(entries_, [&](const Entry& e) { return e.cookie.isExpired(t); });
    count = ofSite();
    // Entries are in the order set: the first of the site is the least recently set.
    for (auto it = entries_.begin(); count > maximumCookiesPerSite && it != entries_.end();) {
        if (it->site == site) {
            it = entries_.erase(it);
            --count;
        } else {
            ++it;
        }
    }
    // The total limit ignores sites: at 3001 entries the front one goes. The cookie just added is
    // at the back and survives.
    if (entries_.size() > maximumCookies)
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(
                                                                entries_.size() - maximumCookies));
}

void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
    auto t = now();
    std::lock_guard lock(mutex_);
    putLocked(cookie, t);
}

void HTTPCookieStorage::setCookies(const std::vector<HTTPCookie>& cookies,
                                   const std::optional<URL>& url, const std::optional<URL>&) {
    auto t = now();
    // Without a URL the Secure check is skipped and every cookie is stored.
    const bool plain = url && !url->isSecure();
    std::lock_guard lock(mutex_);
    for (const auto& c : cookies) {
        // Checks the jar as it stands now, including cookies stored earlier in this same call.
        if (plain && std::any_of(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return c.wouldShadowSecure(e.cookie); }))
            continue;
        putLocked(c, t);
    }
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return sameIdentity(e.cookie, cookie); });
}

void HTTPCookieStorage::removeCookies(rt::Date since) {
    std::lock_guard lock(mutex_);
    // stored is the time of the last set, so an old cookie set again after `since` is removed too.
    std::erase_if(entries_, [&](const Entry& e) { return e.stored >= since; });
}

void HTTPCookieStorage::storeCookies(const std::vector<HTTPCookie>& cookies,
                                     const std::optional<URL>& taskURL) {
    if (!taskURL) return;
    setCookies(cookies, taskURL, std::nullopt);
}

std::optional<std::vector<HTTPCookie>> HTTPCookieStorage::cookiesForTask(
    const std::optional<URL>& taskURL) const {
    // No URL gives no list at all, which a caller can tell from an empty list for a URL that no
    // cookie matches.
    if (!taskURL) return std::nullopt;
    return cookies(*taskURL);
}

}  // namespace velto::platform
