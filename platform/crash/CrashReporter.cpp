/*
 * Spools events as JSON lines, with attachments in files of their own, and records an exception
 * that ends the process. captureMessage builds an event from the scope and a copy of the
 * breadcrumbs, adds the options once start has run, writes the attachments and appends the line
 * last. The terminate handler that start installs goes through the same captureMessage. mutex_
 * guards the breadcrumbs, the options and the writing of the spool.
 */
#include "platform/crash/CrashReporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <execinfo.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "runtime/PrivateFolders.h"
#include "runtime/Uuid.h"
#include "runtime/XdgFolders.h"

namespace velto::platform {
namespace {

// write may take fewer bytes than asked: if 4096 of 10000 go out, the next call starts at byte
// 4096 with 5904 left. An error or a zero count gives false, and what was written stays in the
// file.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Files are the user's own: 0600, never following a link planted in the folder.
bool writeFile(const std::filesystem::path& path, const std::string& bytes, bool append) {
    // Appending keeps the earlier events; without it an existing file is emptied first.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes);
    ::close(fd);
    return ok;
}

// An attachment's name as a plain file name inside the spool.
std::string safeFileName(const std::string& name) {
    std::string out;
    for (char c : name)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')
                   ? c
                   : '_';
    // The underscore keeps a name from being empty, hidden or a dot folder. "a/b c.txt" becomes
    // "a_b_c.txt", "../x" becomes "_.._x" and an empty name becomes "_".
    if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
    return out;
}

// The calling thread's frames, innermost first, as the C library names them.
std::vector<std::string> currentStack() {
    // Frames beyond the innermost 64 are left out.
    void* frames[64];
    int count = ::backtrace(frames, 64);
    std::vector<std::string> out;
    if (count <= 0) return out;
    char** names = ::backtrace_symbols(frames, count);
    for (int i = 0; i < count; ++i) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", frames[i]);
        // backtrace_symbols returns null when it runs out of memory; the raw addresses are used
        // then.
        out.emplace_back(names ? names[i] : address);
    }
    // The names share one block with their array, so a single free releases them all; freeing null
    // does nothing.
    std::free(names);
    return out;
}

// The reporter that records an exception that ends the process, and the handler it replaced.
CrashReporter* terminatingReporter = nullptr;
std::terminate_handler previousTerminate = nullptr;

// Runs as the terminate handler. current_exception is null when terminate was called with no
// exception being handled, and the first message stands then.
[[noreturn]] void reportTermination() {
    std::string message = "Terminated without an exception";
    if (auto error = std::current_exception()) {
        try {
            // Rethrowing is how the type of a held exception is found; both handlers catch it
            // again at once.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            message = std::string("Uncaught exception: ") + e.what();
        } catch (...) {
            message = "Uncaught exception of an unknown type";
        }
    }
    if (auto* reporter = terminatingReporter) {
        terminatingReporter = nullptr;  // a failure while reporting must not recurse
        CrashReporter::Scope scope;
        scope.level = CrashReporter::Level::fatal;
        reporter->captureMessage(message, scope);
    }
    // The replaced handler normally ends the process itself; abort covers having none, or one that
    // returns.
    if (previousTerminate) previousTerminate();
    std::abort();
}

}  // namespace

CrashReporter::CrashReporter(std::filesystem::path spoolFolder) : folder_(std::move(spoolFolder)) {}

std::filesystem::path CrashReporter::defaultSpoolFolder() {
    if (auto state = rt::xdgBaseFolder(rt::XdgBase::state)) return *state / "velto" / "crash";
    // A relative HOME is taken as it is; without one the spool is a private folder of this user
    // (a fixed name in the shared temporary folder is one another user can make first).
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "state" / "velto" / "crash";
    return rt::privateTemporaryDirectory("velto-crash", "velto-crash");
}

CrashReporter& CrashReporter::shared() {
    // Allocated once and never freed, so it stays usable while static objects are destroyed and
    // the terminate handler can still reach it.
    static CrashReporter* reporter = new CrashReporter(defaultSpoolFolder());
    return *reporter;
}

std::string CrashReporter::name(Level level) {
    switch (level) {
        case Level::debug:
            return "debug";
        case Level::info:
            return "info";
        case Level::warning:
            return "warning";
        case Level::error:
            return "error";
        case Level::fatal:
            return "fatal";
    }
    // Reached only by a value outside the enumeration.
    return "info";
}

std::optional<std::string> CrashReporter::releaseName(std::string_view bundleIdentifier,
                                                      const std::optional<std::string>& version,
                                                      const std::optional<std::string>& build) {
    if (!version || !build) return std::nullopt;
    return std::string(bundleIdentifier) + "@" + *version + "+" + *build;
}

void CrashReporter::start(Options options) {
    // Both flags are read before options is moved from.
    bool catchUncaught = options.enableUncaughtExceptionReporting;
    bool debug = options.debug;
    {
        std::lock_guard lock(mutex_);
        options_ = std::move(options);
        started_ = true;
    }
    if (catchUncaught) {
        terminatingReporter = this;
        auto previous = std::set_terminate(reportTermination);
        // On a second start the handler replaced is reportTermination itself; storing that would
        // make it call itself without end.
        if (previous != reportTermination) previousTerminate = previous;
    }
    if (debug) std::fprintf(stderr, "crash reporting: spooling to %s\n", folder_.c_str());
}

CrashReporter::Options CrashReporter::options() const {
    std::lock_guard lock(mutex_);
    return options_;
}

void CrashReporter::addBreadcrumb(Breadcrumb breadcrumb) {
    std::lock_guard lock(mutex_);
    // At the limit of 100, adding one more drops the oldest.
    breadcrumbs_.push_back(std::move(breadcrumb));
    while (breadcrumbs_.size() > breadcrumbLimit) breadcrumbs_.pop_front();
}

std::vector<CrashReporter::Breadcrumb> CrashReporter::breadcrumbs() const {
    std::lock_guard lock(mutex_);
    // A copy, so the caller can read it without the lock.
    return {breadcrumbs_.begin(), breadcrumbs_.end()};
}

bool CrashReporter::prepareFolder() {
    // Reports hold what the user did: never spooled into a folder another user owns or a link.
    return rt::makePrivateDirectory(folder_);
}

void CrashReporter::captureMessage(const std::string& message, const Scope& scope) {
    // The id also begins the attachments' file names, which ties them to their event.
    auto id = rt::Uuid::random().uuidString();
    rt::Json event = rt::Json::object();
    event["id"] = id;
    event["timestamp"] = rt::formatISO8601(rt::Date::systemNow(), true);
    event["level"] = name(scope.level);
    event["message"] = message;
    rt::Json extras = rt::Json::object();
    // A key set twice keeps its last value.
    for (const auto& [key, value] : scope.extras) extras[key] = value;
    event["extras"] = std::move(extras);
    rt::Json crumbs = rt::Json::array();
    // breadcrumbs() locks mutex_ itself, and the mutex is not recursive, so this must come before
    // the lock below.
    for (const auto& b : breadcrumbs()) {
        rt::Json c = rt::Json::object();
        c["timestamp"] = rt::formatISO8601(b.timestamp, true);
        c["level"] = name(b.level);
        c["category"] = b.category;
        c["message"] = b.message;
        rt::Json data = rt::Json::object();
        for (const auto& [k, v] : b.data) data[k] = v;
        c["data"] = std::move(data);
        crumbs.push_back(std::move(c));
    }
    event["breadcrumbs"] = std::move(crumbs);

    // Held to the end, so events captured on two threads through one reporter do not mix in the
    // file.
    std::lock_guard lock(mutex_);
    // An event captured before start has no environment, release or stack.
    if (started_) {
        event["environment"] = options_.environment;
        if (options_.releaseName) event["release"] = *options_.releaseName;
        if (options_.attachStacktrace) event["stacktrace"] = currentStack();
    }
    // Without a private folder the whole event is dropped, attachments included.
    if (!prepareFolder()) return;
    rt::Json attachments = rt::Json::array();
    for (std::size_t i = 0; i < scope.attachments.size(); ++i) {
        const auto& a = scope.attachments[i];
        // The index keeps attachments of the same name apart: the second one, "log 1.txt", becomes
        // the id followed by "-1-log_1.txt".
        auto file = id + "-" + std::to_string(i) + "-" + safeFileName(a.fileName);
        // An attachment that cannot be written is left out of the list; the event is still
        // recorded.
        if (!writeFile(folder_ / file, a.bytes, false)) continue;
        attachments.push_back(
            {{"fileName", a.fileName}, {"contentType", a.contentType}, {"path", file}});
    }
    event["attachments"] = std::move(attachments);
    try {
        // The event is turned into text before writeFile runs, so a failure there leaves the
        // events file untouched.
        writeFile(eventsFile(), rt::json::dump(event) + "\n", true);
    } catch (const std::exception&) {
        // Text that is not UTF-8 cannot be written as JSON; the event is dropped.
    }
}

}  // namespace velto::platform
