#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velto::rt {

enum class LogLevel { debug, info, notice, warning, error };

std::string_view logLevelName(LogLevel level);

// One logger per subsystem and category ("app.velto.Velto", "AudioDeviceManager").
// Writes to the systemd journal when it is reachable, else to standard error.
// Secrets (cookies, tokens, passwords) are never passed to a logger; values that identify the
// user (paths, texts, device names) go through privateValue() and are redacted unless
// revealing private values is switched on (VELTO_LOG_PRIVATE=1 or setRevealPrivate).
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view message) const { log(LogLevel::debug, message); }
    void info(std::string_view message) const { log(LogLevel::info, message); }
    void notice(std::string_view message) const { log(LogLevel::notice, message); }
    void warning(std::string_view message) const { log(LogLevel::warning, message); }
    void error(std::string_view message) const { log(LogLevel::error, message); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    struct Record {
        std::string subsystem;
        std::string category;
        LogLevel level;
        std::string message;
    };
    using Sink = std::function<void(const Record&)>;

    // Replaces the output (journal/standard error) for the whole process; an empty sink
    // restores it. Used by tests that check what is logged.
    static void setSink(Sink sink);
    // Messages below this level are dropped (default: info; VELTO_LOG_LEVEL overrides).
    static void setMinimumLevel(LogLevel level);
    static LogLevel minimumLevel();
    static void setRevealPrivate(bool reveal);
    static bool revealPrivate();

private:
    std::string subsystem_;
    std::string category_;
};

// "<private>" unless private values are revealed.
std::string privateValue(std::string_view value);

// Captures log records for the life of the scope.
class ScopedLogSink {
public:
    explicit ScopedLogSink(Logger::Sink sink) { Logger::setSink(std::move(sink)); }
    ~ScopedLogSink() { Logger::setSink({}); }
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;
};

}  // namespace velto::rt
