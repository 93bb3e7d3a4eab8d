#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/URL.h"
#include "platform/net/URLSession.h"
#include "runtime/Clock.h"
#include "runtime/Date.h"
#include "runtime/Logger.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Subscription.h"

namespace velto {

// Tells the user that a newer version exists. It reads the server's release feed and never
// downloads or runs anything: installing is the package manager's business on this platform.
// Thread-safe; checkForUpdates blocks its caller (call it from a task).
class UpdateManager {
public:
    struct Environment {
        std::shared_ptr<platform::URLSession> session;
        std::function<platform::URL()> apiServerURL;
        std::string currentVersion;
        std::string channel = "stable";  // or "nightly"
        std::shared_ptr<rt::PreferenceStore> defaults;
        std::function<rt::Date()> now;
        // Shown when the feed names a newer version (its version and notes).
        std::function<void(const std::string& version, const std::string& notes)> announce;
        // Shown when the check finds nothing newer, or fails: the user asked, so the check
        // answers either way.
        std::function<void(const std::string& message)> report;
        std::shared_ptr<rt::Clock> clock;  // times requestTimeLimit; continuous when null
    };
    // The whole of the feed's request, however its reply trickles in (the idle limit never fires
    // while bytes keep coming): far beyond any answer of a few hundred bytes.
    static constexpr rt::Duration requestTimeLimit = rt::seconds(300);

    static constexpr const char* automaticChecksKey = "automaticallyChecksForUpdates";
    static constexpr const char* lastCheckKey = "lastUpdateCheckDate";
    static constexpr const char* upToDateMessage = "Velto is up to date.";
    static constexpr const char* failedMessage = "Could not check for updates.";

    explicit UpdateManager(Environment environment);
    static UpdateManager& shared();
    static void setSharedEnvironment(Environment environment);

    void checkForUpdates();
    bool canCheckForUpdates() const;
    std::optional<rt::Date> lastUpdateCheck() const;
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool value);
    // The newer version the last check found.
    std::optional<std::string> availableVersion() const;

    rt::Subscription observeCanCheck(std::function<void(bool)> observer);

    // Dotted numeric comparison; a pre-release suffix ("-beta") sorts before its release.
    static bool isNewer(const std::string& candidate, const std::string& current);

private:
    void setCanCheck(bool value);

    Environment environment_;
    rt::Logger logger_;
    mutable std::mutex mutex_;
    bool canCheck_ = true;
    std::optional<std::string> available_;
    std::shared_ptr<std::map<int, std::function<void(bool)>>> observers_ =
        std::make_shared<std::map<int, std::function<void(bool)>>>();
    int nextObserver_ = 0;
};

}  // namespace velto
