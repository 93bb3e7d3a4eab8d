#include "platform/crash/CrashReporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "runtime/Uuid.h"

namespace velto::platform {
namespace {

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
    if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
    return out;
}

}  // namespace

CrashReporter::CrashReporter(std::filesystem::path spoolFolder) : folder_(std::move(spoolFolder)) {}

std::filesystem::path CrashReporter::defaultSpoolFolder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::filesystem::path(state) / "velto" / "crash";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "state" / "velto" / "crash";
    return std::filesystem::temp_directory_path() / "velto-crash";
}

CrashReporter& CrashReporter::shared() {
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
    return "info";
}

void CrashReporter::addBreadcrumb(Breadcrumb breadcrumb) {
    std::lock_guard lock(mutex_);
    breadcrumbs_.push_back(std::move(breadcrumb));
    while (breadcrumbs_.size() > breadcrumbLimit) breadcrumbs_.pop_front();
}

std::vector<CrashReporter::Breadcrumb> CrashReporter::breadcrumbs() const {
    std::lock_guard lock(mutex_);
    return {breadcrumbs_.begin(), breadcrumbs_.end()};
}

bool CrashReporter::prepareFolder() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return false;
    ::chmod(folder_.c_str(), 0700);
    return true;
}

void CrashReporter::captureMessage(const std::string& message, const Scope& scope) {
    auto id = rt::Uuid::random().uuidString();
    rt::Json event = rt::Json::object();
    event["id"] = id;
    event["timestamp"] = rt::formatISO8601(rt::Date::systemNow(), true);
    event["level"] = name(scope.level);
    event["message"] = message;
    rt::Json extras = rt::Json::object();
    for (const auto& [key, value] : scope.extras) extras[key] = value;
    event["extras"] = std::move(extras);
    rt::Json crumbs = rt::Json::array();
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

    std::lock_guard lock(mutex_);
    if (!prepareFolder()) return;
    rt::Json attachments = rt::Json::array();
    for (std::size_t i = 0; i < scope.attachments.size(); ++i) {
        const auto& a = scope.attachments[i];
        auto file = id + "-" + std::to_string(i) + "-" + safeFileName(a.fileName);
        if (!writeFile(folder_ / file, a.bytes, false)) continue;
        attachments.push_back(
            {{"fileName", a.fileName}, {"contentType", a.contentType}, {"path", file}});
    }
    event["attachments"] = std::move(attachments);
    try {
        writeFile(eventsFile(), rt::json::dump(event) + "\n", true);
    } catch (const std::exception&) {
        // Text that is not UTF-8 cannot be written as JSON; the event is dropped.
    }
}

}  // namespace velto::platform
