#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

// A one-line description of the host and memory readings of this process.
struct SystemInfo {
    // "<OS> <version>, arch=x86_64, chip=<cpu>, cores=<online>/<configured>, mem=<size>,
    // rosetta=false".
    static std::string summary();

    // Logs "Host environment: " + summary() at info level through `logger`, once per process.
    static void reportOnce(const AppLogger& logger);

    static std::optional<std::uint64_t> residentMemoryBytes();
    static std::optional<std::uint64_t> peakResidentMemoryBytes();

    // The text value of a kernel setting ("kernel.osrelease"), read from /proc/sys; none when
    // it cannot be read or is empty.
    static std::optional<std::string> sysctlString(const std::string& name);

    // The processor name and machine model readers (replaceable so tests can stage a host).
    struct Sources {
        std::filesystem::path procRoot = "/proc";
        std::filesystem::path sysRoot = "/sys";
        std::filesystem::path osRelease = "/etc/os-release";
    };
    static std::string summary(const Sources& sources);
    static std::optional<std::string> sysctlString(const std::string& name, const Sources& sources);

    // Base-1024 byte count text: "512 bytes", "1 KB", "16 GB", "1.5 GB".
    static std::string formatMemory(std::uint64_t bytes);
};

// Serialises the one-time host report.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();
    // True the first time only.
    bool claimFirstReport();
    bool didLog() const;

private:
    mutable std::mutex mutex_;
    bool didLog_ = false;
};

}  // namespace sonaro
