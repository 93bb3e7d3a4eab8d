/*
 * Asks the release feed for the latest version, compares it with the running one and tells the
 * user the outcome through callbacks of the environment. A check runs on its caller's thread: it
 * turns canCheck_ off, fetches, records the date, announces or reports, and turns canCheck_ on
 * again, with observers told of both turns. The mutex guards that flag, the version found and the
 * observer list, and is not held during the request or any callback. The shared manager takes its
 * environment from a slot with a mutex of its own.
 */
#include "Velto/System/UpdateManager.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/RequestTimeLimit.h"
#include "runtime/AppStorage.h"
#include "runtime/Json.h"

namespace velto {
namespace {

std::mutex sharedMutex;
std::optional<UpdateManager::Environment>& sharedEnvironment() {
    static std::optional<UpdateManager::Environment> environment;
    return environment;
}

struct Version {
    std::vector<long> numbers;
    bool preRelease = false;
};

// Only the text before the first '-' or '+' is split into numbers; the sign decides the flag.
// "1.4.0-beta.2" gives {1, 4, 0} and a pre-release, while "1.4.0+7" gives the same numbers and a
// release.
Version parseVersion(const std::string& text) {
    Version v;
    auto dash = text.find_first_of("-+");
    v.preRelease = dash != std::string::npos && text[dash] == '-';
    std::istringstream in(text.substr(0, dash));
    for (std::string part; std::getline(in, part, '.');) {
        try {
            v.numbers.push_back(std::stol(part));
        } catch (const std::exception&) {
            // stol throws on a part that starts with no number or does not fit a long. Counting it
            // as 0 keeps the later parts in place: "2.x.1" reads as {2, 0, 1}.
            v.numbers.push_back(0);
        }
    }
    return v;
}

}  // namespace

UpdateManager::UpdateManager(Environment environment)
    : environment_(std::move(environment)),
      logger_(platform::UserDefaults::standardDomain(), "UpdateManager") {
    // checkForUpdates dereferences the clock unconditionally, so a null one is replaced here.
    if (!environment_.clock) environment_.clock = rt::ContinuousClock::shared();
}

// Has an effect only before the first call of shared(), which builds its manager once from what is
// set by then.
void UpdateManager::setSharedEnvironment(Environment environment) {
    std::lock_guard lock(sharedMutex);
    sharedEnvironment() = std::move(environment);
}

UpdateManager& UpdateManager::shared() {
    // Never deleted, so a reference to it stays valid even while static objects are being
    // destroyed.
    static UpdateManager* manager = [] {
        std::lock_guard lock(sharedMutex);
        // value_or evaluates its argument even when an environment is set, so the standard session
        // and defaults are looked up either way. The clock is left out of this fallback and filled
        // in by the constructor.
        auto environment = sharedEnvironment().value_or(Environment{
            platform::URLSession::shared(),
            [] { return client::VeltoAPI::apiServerURL(); },
            "1.0.0",
            "stable",
            platform::UserDefaults::standard(),
            [] { return rt::Date::systemNow(); },
            [](const std::string& version, const std::string&) {
                std::printf("Velto %s is available.\n", version.c_str());
            },
            [](const std::string& message) { std::printf("%s\n", message.c_str()); },
        });
        return new UpdateManager(std::move(environment));
    }();
    return *manager;
}

bool UpdateManager::isNewer(const std::string& candidate, const std::string& current) {
    auto a = parseVersion(candidate), b = parseVersion(current);
    auto n = std::max(a.numbers.size(), b.numbers.size());
    // Missing parts count as 0, so "1.2" equals "1.2.0". The vectors then compare number by number
    // from the left: 1.10.0 is newer than 1.9.3, which a comparison of text would get wrong.
    a.numbers.resize(n, 0);
    b.numbers.resize(n, 0);
    if (a.numbers != b.numbers) return a.numbers > b.numbers;
    // With equal numbers only a release beats a pre-release: 1.2.0 is newer than 1.2.0-beta, but
    // neither the reverse nor one pre-release over another counts as newer.
    return !a.preRelease && b.preRelease;
}

bool UpdateManager::canCheckForUpdates() const {
    std::lock_guard lock(mutex_);
    return canCheck_;
}

std::optional<std::string> UpdateManager::availableVersion() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::optional<rt::Date> UpdateManager::lastUpdateCheck() const {
    if (!environment_.defaults) return std::nullopt;
    // A date the settings could not store (a full disk) is held for the run and read as stored.
    const auto stored = rt::currentValue(environment_.defaults, lastCheckKey);
    if (!stored) return std::nullopt;
    // The number is seconds since the reference date, the form in which checkForUpdates writes it;
    // both sides must change together.
    return rt::Date::fromTimeIntervalSinceReferenceDate(rt::coerceDouble(stored));
}

bool UpdateManager::automaticallyChecksForUpdates() const {
    return environment_.defaults && environment_.defaults->boolean(automaticChecksKey);
}

void UpdateManager::setAutomaticallyChecksForUpdates(bool value) {
    if (environment_.defaults) environment_.defaults->set(automaticChecksKey, value);
}

// The observer hears changes only; it is not called with the value at the time of subscribing.
rt::Subscription UpdateManager::observeCanCheck(std::function<void(bool)> observer) {
    std::lock_guard lock(mutex_);
    int id = nextObserver_++;
    (*observers_)[id] = std::move(observer);
    // The manager owns the list, so once it is gone the weak pointer no longer locks and
    // cancelling does nothing, without touching `this`.
    std::weak_ptr<std::map<int, std::function<void(bool)>>> weak = observers_;
    return rt::Subscription([this, weak, id] {
        if (auto list = weak.lock()) {
            std::lock_guard lock(mutex_);
            list->erase(id);
        }
    });
}

void UpdateManager::setCanCheck(bool value) {
    std::vector<std::function<void(bool)>> toCall;
    {
        std::lock_guard lock(mutex_);
        if (canCheck_ == value) return;
        canCheck_ = value;
        // Copied under the lock and called after its release: an observer may cancel its
        // subscription or read canCheckForUpdates(), and both take this non-recursive mutex. One
        // cancelled after the copy can therefore still be called once.
        for (const auto& [id, fn] : *observers_) toCall.push_back(fn);
    }
    for (const auto& fn : toCall) fn(value);
}

void UpdateManager::checkForUpdates() {
    {
        std::lock_guard lock(mutex_);
        if (!canCheck_) return;  // one check at a time
    }
    setCanCheck(false);
    try {
        auto url = environment_.apiServerURL().appendingPathComponent("/api/releases/latest");
        // A channel other than "nightly" asks for stable. Should the URL with its query not parse,
        // the request goes out without a channel.
        auto withQuery =
            platform::URL::parse(url.absoluteString() + "?channel=" +
                                 (environment_.channel == "nightly" ? "nightly" : "stable"));
        platform::URLRequest request(withQuery ? *withQuery : url);
        request.setValue("application/json", "Accept");
        request.httpShouldHandleCookies = false;
        request.timeoutInterval = rt::seconds(60);
        auto result = platform::withinTimeLimit(*environment_.clock, requestTimeLimit,
                                                [&] { return environment_.session->data(request); });
        const auto status = result.response.statusCode;
        // The feed answers 404 while the channel has no release yet: nothing is newer, and the
        // check did succeed.
        if (status != 200 && status != 404)
            throw rt::GenericError("Release feed answered HTTP " + std::to_string(status));
        std::optional<std::string> version;
        std::string notes;
        // Runs before the date is written, so an exception from reading the reply leaves the
        // earlier date in place. After a 404 `version` stays empty, which leads to the up-to-date
        // message below.
        if (status == 200) {
            auto j = rt::json::parse(result.data);
            version = rt::json::requireString(j, "version");
            notes = rt::json::optionalString(j, "releaseNotes").value_or("");
        }
        // Only the date shown after a restart is lost when the settings take no writes (a full
        // disk): the check got its answer, and the date holds for the run.
        if (environment_.defaults && environment_.now)
            rt::AppStorage<double>(lastCheckKey, 0, environment_.defaults)
                .set(environment_.now().timeIntervalSinceReferenceDate());
        if (version && isNewer(*version, environment_.currentVersion)) {
            {
                std::lock_guard lock(mutex_);
                available_ = version;
            }
            logger_.notice("Version " + *version + " is available");
            // Called with the lock released, so the callback may read availableVersion(), which
            // already holds this version.
            if (environment_.announce) environment_.announce(*version, notes);
        } else if (environment_.report) {
            environment_.report(upToDateMessage);
        }
    } catch (const std::exception& e) {
        logger_.error("Update check failed: " + rt::describe(e));
        if (environment_.report) environment_.report(failedMessage);
    }
    // Reached after success and after a caught failure alike; were it skipped, canCheck_ would
    // stay false and later checks would return at once.
    setCanCheck(true);
}

}  // namespace velto
