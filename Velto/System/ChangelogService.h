#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Support/CalendarEnvironment.h"
#include "platform/net/URL.h"
#include "platform/net/URLSession.h"
#include "runtime/Json.h"
#include "runtime/KindError.h"
#include "runtime/Logger.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Subscription.h"

namespace velto {

struct ChangelogEntry {
    std::string date;  // month label, or the server's text when it could not be parsed
    std::string title;
    std::string description;

    rt::Json toJson() const;
    static ChangelogEntry fromJson(const rt::Json& j);
    friend bool operator==(const ChangelogEntry&, const ChangelogEntry&) = default;
};

struct ChangelogAPIResponse {
    std::string version;
    std::string title;
    std::optional<std::string> releaseNotes;
    std::string pubDate;

    static ChangelogAPIResponse fromJson(const rt::Json& j);
};

struct ChangelogErrorCases;
using ChangelogError = rt::KindError<ChangelogErrorCases>;
struct ChangelogErrorCases {
    enum class Kind { fetchFailed, invalidResponse };
    std::string describe(Kind kind) const;
    int statusCode;
};

// The release notes the settings home page shows: the last good list from the cache at once,
// then the server's list. Main thread; fetchChangelog blocks only its caller's task.
class ChangelogService {
public:
    struct Environment {
        std::shared_ptr<platform::URLSession> session;
        std::function<platform::URL()> apiServerURL;
        std::shared_ptr<rt::PreferenceStore> defaults;
        core::CalendarEnvironment calendar;
        std::function<rt::Date()> now;
        std::shared_ptr<rt::Clock> clock;  // times requestTimeLimit; continuous when null
    };
    // The whole of the fetch's request, however its reply trickles in (the idle limit never
    // fires while bytes keep coming): ample for a long list of release notes on a slow line.
    static constexpr rt::Duration requestTimeLimit = rt::seconds(300);

    static constexpr const char* cacheKey = "cachedChangelogEntries";
    static constexpr const char* cacheTimestampKey = "cachedChangelogTimestamp";

    // Loads the cache; the first fetch is the caller's (shared() starts one).
    explicit ChangelogService(Environment environment);
    static ChangelogService& shared();

    const std::vector<ChangelogEntry>& entries() const { return entries_; }
    bool isLoading() const { return isLoading_; }
    // The error of the last failed fetch, until the next fetch starts.
    const std::optional<std::string>& error() const { return error_; }
    const std::exception_ptr& errorValue() const { return errorValue_; }

    void fetchChangelog();
    rt::Subscription observeChanges(std::function<void()> onChange);

    // "MMM yyyy" in the given locale and time zone; the text unchanged when it is not an ISO
    // 8601 date-time (with or without fractional seconds).
    static std::string monthLabel(const std::string& pubDate, const core::CalendarEnvironment& env);

private:
    void loadFromCache();
    void saveToCache();
    void changed();

    Environment environment_;
    rt::Logger logger_;
    std::vector<ChangelogEntry> entries_;
    bool isLoading_ = false;
    std::optional<std::string> error_;
    std::exception_ptr errorValue_;
    std::shared_ptr<std::vector<std::pair<int, std::function<void()>>>> observers_ =
        std::make_shared<std::vector<std::pair<int, std::function<void()>>>>();
    int nextObserver_ = 0;
};

}  // namespace velto
