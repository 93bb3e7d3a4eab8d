#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/Logger.h"

namespace sonaro {

// The speech package's logger: one per component category, under the package's log subsystem.
// Warnings and above are also written to standard error as one line each.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
    static std::optional<Level> levelFromRawValue(int raw);

    // The subsystem given to loggers made with a category only ("com.quorvi" until set). A
    // change affects only loggers made afterwards.
    static std::string subsystem();
    static void setSubsystem(std::string subsystem);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const velto::rt::Logger& osLogger() const { return osLogger_; }
    const std::string& loggerSubsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    // Never fails. Warning, error and fault are recorded at the log's error type and mirrored
    // to standard error, unless the log writes there itself.
    void log(Level level, std::string_view message) const;

    // Writes "[HH:mm:ss.SSS] [LABEL] [Sonaro.<category>] <message>\n" to standard error in one
    // write; a failed write is reported on standard output.
    static void mirrorToConsole(Level level, std::string_view category, std::string_view message);

    static std::string_view label(Level level);

private:
    velto::rt::Logger osLogger_;
    std::string subsystem_;
    std::string category_;
};

}  // namespace sonaro
