/*
 * Filters log messages by level and hands each one that passes to a single output: the installed
 * sink, else the systemd journal, else standard error. The minimum level, the reveal switch and
 * the sink are shared by the whole process, while a Logger object holds just its two names. The
 * environment gives the level and the switch their first values, and the setters replace them
 * later.
 */
#include "runtime/Logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "runtime/LogDestination.h"

#if __has_include(<systemd/sd-journal.h>)
#include <systemd/sd-journal.h>
#define VELTO_HAVE_JOURNAL 1
#endif

namespace velto::rt {
namespace {

// Built on first use rather than at program start, so a logger called from another file's static
// initializer still finds it constructed.
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
Logger::Sink& sink() {
    static Logger::Sink s;
    return s;
}

// The match is exact and case-sensitive, so "DEBUG" gives info, as an unset variable does.
LogLevel levelFromEnvironment() {
    const char* env = std::getenv("VELTO_LOG_LEVEL");
    if (!env) return LogLevel::info;
    std::string v(env);
    if (v == "debug") return LogLevel::debug;
    if (v == "notice") return LogLevel::notice;
    if (v == "warning") return LogLevel::warning;
    if (v == "error") return LogLevel::error;
    return LogLevel::info;
}

std::atomic<int>& minimum() {
    // The environment is read once, at the first call; changing the variable later has no effect.
    static std::atomic<int> m{static_cast<int>(levelFromEnvironment())};
    return m;
}

std::atomic<bool>& reveal() {
    static std::atomic<bool> r{[] {
        const char* env = std::getenv("VELTO_LOG_PRIVATE");
        return env && std::string(env) == "1";
    }()};
    return r;
}

bool journalAvailable() {
#ifdef VELTO_HAVE_JOURNAL
    static const bool available = [] {
        // Setting the variable to any value, even an empty one, turns the journal off. The answer
        // is fixed for the process at the first call.
        if (std::getenv("VELTO_LOG_STDERR")) return false;
        struct stat st {};
        return ::stat("/run/systemd/journal/socket", &st) == 0;
    }();
    return available;
#else
    return false;
#endif
}

#ifdef VELTO_HAVE_JOURNAL
int journalPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return 7;
        case LogLevel::info: return 6;
        case LogLevel::notice: return 5;
        case LogLevel::warning: return 4;
        case LogLevel::error: return 3;
    }
    return 6;
}
#endif

}  // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "notice";
        case LogLevel::warning: return "warning";
        case LogLevel::error: return "error";
    }
    return "info";
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view message) const {
    // Relies on the order of LogLevel: with a minimum of warning (3), notice (2) is dropped.
    if (static_cast<int>(level) < minimum().load()) return;
    {
        // The lock is held while the sink runs, so once setSink returns the old sink is no longer
        // in use. A sink must therefore not log or call setSink itself.
        std::lock_guard lock(sinkMutex());
        if (sink()) {
            sink()(Record{subsystem_, category_, level, std::string(message)});
            return;
        }
    }
#ifdef VELTO_HAVE_JOURNAL
    if (journalAvailable()) {
        // A string_view need not end in a null character, which %s requires.
        std::string msg(message);
        sd_journal_send("MESSAGE=%s", msg.c_str(), "PRIORITY=%d", journalPriority(level),
                        "VELTO_SUBSYSTEM=%s", subsystem_.c_str(), "VELTO_CATEGORY=%s",
                        category_.c_str(), nullptr);
        return;
    }
#endif
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    // Built whole and written in one call, so messages from several threads do not mix within a
    // line.
    std::string line = std::string(stamp) + " [" + std::string(logLevelName(level)) + "] " +
                       subsystem_ + "/" + category_ + ": " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool loggerWritesToStandardError() {
    {
        std::lock_guard lock(sinkMutex());
        if (sink()) return false;
    }
    return !journalAvailable();
}

void Logger::setSink(Sink s) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(s);
}

void Logger::setMinimumLevel(LogLevel level) { minimum().store(static_cast<int>(level)); }
LogLevel Logger::minimumLevel() { return static_cast<LogLevel>(minimum().load()); }
void Logger::setRevealPrivate(bool r) { reveal().store(r); }
bool Logger::revealPrivate() { return reveal().load(); }

std::string privateValue(std::string_view value) {
    return Logger::revealPrivate() ? std::string(value) : std::string("<private>");
}

}  // namespace velto::rt
