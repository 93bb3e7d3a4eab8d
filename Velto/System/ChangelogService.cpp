/*
 * Downloads the list of releases, turns each into a display entry, and keeps the last good list in
 * the preference store. The constructor reads that stored list, so there can be something to show
 * before the network answers. A fetch runs on its caller's task and hands each change of state to
 * the main thread, where changed() tells the observers. Entries are replaced after a whole list
 * has decoded, so a failed fetch leaves the earlier list in place beside the error.
 */
#include "Velto/System/ChangelogService.h"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>

#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "VeltoCore/Support/IcuCalendar.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/RequestTimeLimit.h"
#include "runtime/MainActor.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"

namespace velto {
namespace {

// State belongs to the main thread; a fetch runs on its caller's task and hands over there.
template <class F>
void onMain(F&& fn) {
    // The fetch passes lambdas that capture its locals by reference, so this has to return after
    // fn has run, not merely queue it.
    rt::onMainActor(std::forward<F>(fn));
}

}  // namespace

rt::Json ChangelogEntry::toJson() const {
    return rt::Json{{"date", date}, {"title", title}, {"description", description}};
}

// All three fields are required. One entry without a title makes loadFromCache() give up the whole
// stored list.
ChangelogEntry ChangelogEntry::fromJson(const rt::Json& j) {
    rt::json::requireObject(j);
    return {rt::json::requireString(j, "date"), rt::json::requireString(j, "title"),
            rt::json::requireString(j, "description")};
}

// Release notes may be absent, and the fetch then shows an empty description. Any other missing
// field fails the whole fetch.
ChangelogAPIResponse ChangelogAPIResponse::fromJson(const rt::Json& j) {
    rt::json::requireObject(j);
    return {rt::json::requireString(j, "version"), rt::json::requireString(j, "title"),
            rt::json::optionalString(j, "releaseNotes"), rt::json::requireString(j, "pubDate")};
}

// The status code has a meaning for fetchFailed alone: 503 gives "Failed to fetch changelog (HTTP
// 503)".
std::string ChangelogErrorCases::describe(Kind kind) const {
    if (kind == Kind::fetchFailed)
        return "Failed to fetch changelog (HTTP " + std::to_string(statusCode) + ")";
    return "Invalid response from changelog API";
}

ChangelogService::ChangelogService(Environment environment)
    : environment_(std::move(environment)),
      logger_(platform::UserDefaults::standardDomain(), "ChangelogService") {
    // shared() passes no clock. Filling it in here lets fetchChangelog() dereference the clock
    // without a check.
    if (!environment_.clock) environment_.clock = rt::ContinuousClock::shared();
    loadFromCache();
}

ChangelogService& ChangelogService::shared() {
    // Never deleted, so the raw pointer held by the spawned task stays valid until the process
    // ends.
    static ChangelogService* service = [] {
        auto* s = new ChangelogService(Environment{
            platform::URLSession::shared(),
            [] { return client::VeltoAPI::apiServerURL(); },
            platform::UserDefaults::standard(),
            core::CalendarEnvironment::system(),
            [] { return rt::Date::systemNow(); },
        });
        // A task of its own, so the first caller of shared() does not wait for the network; the
        // cached list is already loaded by now.
        rt::Task::spawn([s] { s->fetchChangelog(); });
        return s;
    }();
    return *service;
}

rt::Subscription ChangelogService::observeChanges(std::function<void()> onChange) {
    // Ids only count up, so a subscription still removes its own entry after earlier removals have
    // shifted the positions.
    int id = nextObserver_++;
    observers_->emplace_back(id, std::move(onChange));
    // A weak reference lets a subscription outlive the service: lock() then gives nothing and
    // there is nothing to remove.
    std::weak_ptr<std::vector<std::pair<int, std::function<void()>>>> weak = observers_;
    return rt::Subscription([weak, id] {
        if (auto list = weak.lock())
            std::erase_if(*list, [id](const auto& entry) { return entry.first == id; });
    });
}

void ChangelogService::changed() {
    // Works on a copy, because a callback may subscribe or cancel and so change the vector during
    // the loop. An observer cancelled during this round is still called once more.
    auto snapshot = *observers_;
    for (const auto& [id, fn] : snapshot) fn();
}

std::string ChangelogService::monthLabel(const std::string& pubDate,
                                         const core::CalendarEnvironment& env) {
    // Two attempts cover date-times with and without fractional seconds. The zone can move the
    // month: "2024-03-01T02:00:00Z" is still February 2024 in New York.
    auto date = rt::parseISO8601(pubDate, true);
    if (!date) date = rt::parseISO8601(pubDate, false);
    if (!date) return pubDate;
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString("MMM yyyy"), core::icu_support::makeLocale(env),
                                 status);
    if (U_FAILURE(status)) return pubDate;
    // The formatter takes ownership of the zone. ICU answers an unknown identifier with a GMT
    // zone, not with null.
    format.adoptTimeZone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(env.timeZoneIdentifier)));
    icu::UnicodeString text;
    format.format(core::icu_support::toUDate(*date), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

void ChangelogService::loadFromCache() {
    auto data = environment_.defaults ? environment_.defaults->data(cacheKey) : std::nullopt;
    if (!data) {
        logger_.debug("No cached changelog entries found");
        return;
    }
    // Decodes into a local list first, so a damaged cache leaves no half-filled entries. The
    // exception stops here because this runs in the constructor.
    try {
        auto j = rt::json::parse(std::string(data->begin(), data->end()));
        if (!j.is_array())
            throw rt::DecodingError(rt::DecodingError::Kind::typeMismatch, "", "expected an array");
        std::vector<ChangelogEntry> list;
        for (const auto& e : j) list.push_back(ChangelogEntry::fromJson(e));
        entries_ = std::move(list);
        logger_.debug("Loaded " + std::to_string(entries_.size()) +
                      " changelog entries from cache");
    } catch (const std::exception& e) {
        logger_.error("Failed to decode cached changelog: " + rt::describe(e));
    }
}

void ChangelogService::saveToCache() {
    if (!environment_.defaults) return;
    std::string text;
    // Encoding is finished before the first write, so a failure here leaves the previously stored
    // list untouched.
    try {
        rt::Json j = rt::Json::array();
        for (const auto& e : entries_) j.push_back(e.toJson());
        text = rt::json::dump(j);
    } catch (const std::exception& e) {
        logger_.error("Failed to encode changelog for cache: " + rt::describe(e));
        return;
    }
    // Only the next start's copy is lost when the settings file takes no writes (a full disk):
    // the fetched list is shown, and the fetch is no failure.
    try {
        environment_.defaults->set(cacheKey, rt::Bytes(text.begin(), text.end()));
        auto now = environment_.now ? environment_.now() : rt::Date::systemNow();
        // Written after the list: if storing the list throws, the old timestamp stays with the old
        // list.
        environment_.defaults->set(cacheTimestampKey, now.timeIntervalSinceReferenceDate());
    } catch (const std::exception& e) {
        logger_.error("Failed to save changelog to cache: " + rt::describe(e));
        return;
    }
    logger_.debug("Saved " + std::to_string(entries_.size()) + " changelog entries to cache");
}

void ChangelogService::fetchChangelog() {
    onMain([this] {
        isLoading_ = true;
        // The old error goes when a new fetch starts, while entries_ stays, so the list remains
        // visible during a refresh.
        error_.reset();
        errorValue_ = nullptr;
        changed();
    });
    try {
        platform::URLRequest request(
            environment_.apiServerURL().appendingPathComponent("/api/releases/changelog"));
        request.httpMethod = "GET";
        request.timeoutInterval = rt::seconds(60);
        request.setValue("application/json", "Accept");
        request.httpShouldHandleCookies = false;
        // Two limits apply. A reply that sends a few bytes every 10 seconds never reaches the
        // 60-second idle limit, but this one ends it after 300.
        auto result = platform::withinTimeLimit(*environment_.clock, requestTimeLimit,
                                                [&] { return environment_.session->data(request); });
        if (result.response.statusCode <= 0)
            throw ChangelogError(ChangelogError::Kind::invalidResponse);
        // Exactly 200 is accepted, so a 204 or a 304 counts as a failed fetch too.
        if (result.response.statusCode != 200)
            throw ChangelogError(ChangelogError::Kind::fetchFailed, result.response.statusCode);
        auto j = rt::json::parse(result.data);
        if (!j.is_array())
            throw rt::DecodingError(rt::DecodingError::Kind::typeMismatch, "",
                                    "expected an array of releases");
        std::vector<ChangelogEntry> list;
        // Keeps the server's order. One malformed release throws and discards the whole new list.
        for (const auto& element : j) {
            auto release = ChangelogAPIResponse::fromJson(element);
            list.push_back({monthLabel(release.pubDate, environment_.calendar), release.title,
                            release.releaseNotes.value_or("")});
        }
        onMain([this, &list] {
            entries_ = std::move(list);
            saveToCache();
            logger_.notice("Fetched " + std::to_string(entries_.size()) +
                           " changelog entries from API");
            // Cleared before changed(), so observers see the new entries and the end of loading in
            // one notification.
            isLoading_ = false;
            changed();
        });
    } catch (const std::exception& e) {
        // Taken here, inside the handler, since std::current_exception() would find nothing on
        // another thread.
        auto error = std::current_exception();
        auto reason = rt::describe(e);
        onMain([this, error, reason] {
            errorValue_ = error;
            error_ = reason;
            logger_.error("Failed to fetch changelog: " + reason);
            isLoading_ = false;
            changed();
        });
    }
}

}  // namespace velto
