/*
 * Sends each message to the platform log and, from warning upwards, also to standard error unless
 * the log already writes there. A logger's subsystem is fixed when it is built: the category-only
 * constructor copies the shared default, which a mutex guards.
 */
#include "Sonaro/Shared/AppLogger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/LogDestination.h"

namespace sonaro {

namespace {

// Built on first use, so a logger that is itself a static object in another source file can be
// constructed at any point of start-up.
std::mutex& subsystemMutex() {
    static std::mutex m;
    return m;
}

std::string& subsystemValue() {
    static std::string value = "com.quorvi";
    return value;
}

velto::rt::LogLevel unifiedType(AppLogger::Level level) {
    using velto::rt::LogLevel;
    switch (level) {
        case AppLogger::Level::debug: return LogLevel::debug;
        case AppLogger::Level::info: return LogLevel::info;
        case AppLogger::Level::notice: return LogLevel::notice;
        // The log has no separate fault type below the process's error stream; warning, error
        // and fault all land at the error type, as the package has always recorded them.
        case AppLogger::Level::warning:
        case AppLogger::Level::error:
        case AppLogger::Level::fault: return LogLevel::error;
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return LogLevel::error;
}

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto t = std::chrono::system_clock::to_time_t(now);
    // time_t holds whole seconds, so the milliseconds come from the same instant as a remainder:
    // 12345 ms leaves 345.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
    // Has to come before the cast, and its upper bound has to grow with the enum.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<Level>(raw);
}

std::string AppLogger::subsystem() {
    // The returned copy is made while the lock is still held, so a concurrent setSubsystem cannot
    // change the string halfway.
    std::lock_guard lock(subsystemMutex());
    return subsystemValue();
}

void AppLogger::setSubsystem(std::string subsystem) {
    std::lock_guard lock(subsystemMutex());
    subsystemValue() = std::move(subsystem);
}

AppLogger::AppLogger(std::string category) : AppLogger(AppLogger::subsystem(), std::move(category)) {}

// osLogger_ is declared first and so reads both arguments before they are moved from; moving it
// below the strings would hand it emptied ones.
AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(subsystem, category), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::string_view AppLogger::label(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    return "ERROR";
}

void AppLogger::log(Level level, std::string_view message) const {
    osLogger_.log(unifiedType(level), message);
    // Where the log itself is standard error (no journal), the record is there already.
    if (level >= Level::warning && !velto::rt::loggerWritesToStandardError())
        mirrorToConsole(level, category_, message);
}

void AppLogger::mirrorToConsole(Level level, std::string_view category, std::string_view message) {
    std::string line;
    // The fixed parts take at most 35 characters, with NOTICE as the label, so 40 spares a
    // reallocation while appending.
    line.reserve(message.size() + category.size() + 40);
    line += "[";
    line += timestamp();
    line += "] [";
    line += label(level);
    line += "] [Sonaro.";
    line += category;
    line += "] ";
    line += message;
    line += "\n";
    ssize_t written;
    // A signal can interrupt the write before any byte is out, and only then is it repeated. Any
    // other error ends the loop and is reported on standard output, since standard error is what
    // failed.
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
}

}  // namespace sonaro
