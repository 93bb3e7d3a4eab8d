#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Date.h"
#include "runtime/Json.h"

namespace velto::platform {

// The crash-report spool: a ring of breadcrumbs and the events captured, kept as JSON lines in
// a private folder ($XDG_STATE_HOME/velto/crash by default). Nothing leaves the machine; an
// uploader reads the spool only when an endpoint is configured. Thread-safe.
class CrashReporter {
public:
    enum class Level { debug, info, warning, error, fatal };

    struct Breadcrumb {
        Level level = Level::info;
        std::string category;
        std::string message;
        std::map<std::string, std::string> data;
        rt::Date timestamp;
    };

    struct Attachment {
        std::string bytes;
        std::string fileName;
        std::string contentType;
    };

    // What one event carries besides its message.
    struct Scope {
        Level level = Level::info;
        std::vector<Attachment> attachments;
        std::vector<std::pair<std::string, std::string>> extras;  // in the order set
    };

    // How reporting runs for the process, set once at start-up.
    struct Options {
        bool debug = false;  // the reporter's own diagnostics on standard error
        bool enableUncaughtExceptionReporting = true;
        bool enableAppHangTracking = true;
        double appHangTimeoutInterval = 2.0;  // seconds the main thread may not answer
        bool attachStacktrace = true;         // captured messages carry the capturing stack
        double tracesSampleRate = 0.2;  // the service's setting; no performance traces are taken
        std::string environment = "production";
        std::optional<std::string> releaseName;
    };

    static constexpr std::size_t breadcrumbLimit = 100;

    explicit CrashReporter(std::filesystem::path spoolFolder);
    static CrashReporter& shared();
    static std::filesystem::path defaultSpoolFolder();

    // Applies the options; with uncaught-exception reporting on, a terminating exception is
    // written as a fatal event before the process ends.
    void start(Options options);
    Options options() const;

    void addBreadcrumb(Breadcrumb breadcrumb);
    // Writes one event line (with the breadcrumbs so far) to "events.jsonl"; attachments go to
    // files of their own beside it. Failures to write are swallowed: reporting never fails.
    void captureMessage(const std::string& message, const Scope& scope);

    std::vector<Breadcrumb> breadcrumbs() const;
    const std::filesystem::path& spoolFolder() const { return folder_; }
    std::filesystem::path eventsFile() const { return folder_ / "events.jsonl"; }

    static std::string name(Level level);
    // "<bundle id>@<version>+<build>", or none when either is missing.
    static std::optional<std::string> releaseName(std::string_view bundleIdentifier,
                                                  const std::optional<std::string>& version,
                                                  const std::optional<std::string>& build);

private:
    bool prepareFolder();

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::deque<Breadcrumb> breadcrumbs_;
    Options options_;
    bool started_ = false;
};

}  // namespace velto::platform
