#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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

    static constexpr std::size_t breadcrumbLimit = 100;

    explicit CrashReporter(std::filesystem::path spoolFolder);
    static CrashReporter& shared();
    static std::filesystem::path defaultSpoolFolder();

    void addBreadcrumb(Breadcrumb breadcrumb);
    // Writes one event line (with the breadcrumbs so far) to "events.jsonl"; attachments go to
    // files of their own beside it. Failures to write are swallowed: reporting never fails.
    void captureMessage(const std::string& message, const Scope& scope);

    std::vector<Breadcrumb> breadcrumbs() const;
    const std::filesystem::path& spoolFolder() const { return folder_; }
    std::filesystem::path eventsFile() const { return folder_ / "events.jsonl"; }

    static std::string name(Level level);

private:
    bool prepareFolder();

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::deque<Breadcrumb> breadcrumbs_;
};

}  // namespace velto::platform
