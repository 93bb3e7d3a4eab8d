/*
 * Builds a one-line text about the host from files under /proc, /sys and os-release plus sysconf,
 * and reads the memory use of this process. summary joins the parts in a fixed order, and a source
 * that cannot be read gives a fallback text or zero instead of an error. File paths come from
 * Sources, while core counts, memory size and /proc/self/status are read from the running system
 * whatever Sources says. reportOnce takes the single claim from the shared reporter before it
 * builds and logs the text.
 */
#include "Sonaro/Shared/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace sonaro {

namespace fs = std::filesystem;

namespace {

// A blank first line gives no value, just like an unreadable file, so summary needs one test to
// move on to its next fallback.
std::optional<std::string> readFirstLine(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, e - b + 1);
}

// The file repeats its block for each processor, so the scan stops at the first of the three keys
// with a non-empty value. Keys are trimmed before the exact comparison because padding stands
// before the colon.
std::optional<std::string> cpuBrand(const SystemInfo::Sources& src) {
    std::ifstream in(src.procRoot / "cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto key = trim(line.substr(0, colon));
        if (key == "model name" || key == "Model" || key == "cpu model") {
            auto value = trim(line.substr(colon + 1));
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

std::string osDescription(const SystemInfo::Sources& src) {
    std::string name = "Linux", version;
    std::ifstream in(src.osRelease);
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 tests the start of the line only; 12 is the length of
        // "PRETTY_NAME=".
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            version = line.substr(12);
            if (version.size() >= 2 && version.front() == '"' && version.back() == '"')
                version = version.substr(1, version.size() - 2);
        }
    }
    // With both sources the result reads like "Linux Debian 12 (Kernel 6.1.0)", without os-release
    // "Linux Version 6.1.0", and with neither "Linux Version unknown".
    std::string kernel;
    if (auto r = SystemInfo::sysctlString("kernel.osrelease", src)) kernel = *r;
    if (version.empty()) version = "Version " + (kernel.empty() ? std::string("unknown") : kernel);
    else if (!kernel.empty()) version += " (Kernel " + kernel + ")";
    return name + " " + version;
}

std::optional<std::uint64_t> statusField(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon is part of the prefix so that a longer field name with the same beginning does not
    // match.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream values(line.substr(prefix.size()));
        std::uint64_t kb = 0;
        // The kernel reports these fields in kB: a value of 2048 is returned as 2097152 bytes.
        if (values >> kb) return kb * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string SystemInfo::formatMemory(std::uint64_t bytes) {
    static const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes);
    int unit = 0;
    // The bound of 5 keeps the index inside the table, so larger values stay in PB.
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    char buf[32];
    // Values within 0.05 of a whole number lose their decimal: 2088960 bytes is 1.992 MB and
    // prints "2 MB", while 1536 bytes prints "1.5 KB".
    if (std::fabs(value - std::round(value)) < 0.05)
        std::snprintf(buf, sizeof buf, "%.0f %s", std::round(value), units[unit]);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

std::optional<std::string> SystemInfo::sysctlString(const std::string& name) { return sysctlString(name, Sources{}); }

std::optional<std::string> SystemInfo::sysctlString(const std::string& name, const Sources& sources) {
    if (name.empty() || name.find("..") != std::string::npos || name.find('/') != std::string::npos)
        return std::nullopt;
    // Dots become path separators, so "kernel.osrelease" is read from sys/kernel/osrelease below
    // procRoot.
    std::string rel = name;
    for (auto& c : rel)
        if (c == '.') c = '/';
    std::ifstream in(sources.procRoot / "sys" / rel, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return std::nullopt;
    // The value ends at its first zero byte or line end.
    const auto end = bytes.find_first_of(std::string("\0\n", 2));
    if (end != std::string::npos) bytes.resize(end);
    return bytes;
}

std::string SystemInfo::summary() { return summary(Sources{}); }

std::string SystemInfo::summary(const Sources& sources) {
    std::string s = osDescription(sources);
#if defined(__x86_64__)
    s += ", arch=x86_64";
#elif defined(__aarch64__)
    s += ", arch=arm64";
#else
    s += ", arch=unknown";
#endif
    std::string chip;
    if (auto brand = cpuBrand(sources)) chip = *brand;
    else if (auto model = readFirstLine(sources.sysRoot / "devices/virtual/dmi/id/product_name")) chip = *model;
    else chip = "UnknownChip";
    s += ", chip=" + chip;
    // sysconf answers -1 when it cannot tell; the tests below turn that into 0.
    const long online = sysconf(_SC_NPROCESSORS_ONLN), configured = sysconf(_SC_NPROCESSORS_CONF);
    s += ", cores=" + std::to_string(online > 0 ? online : 0) + "/" + std::to_string(configured > 0 ? configured : 0);
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    const std::uint64_t mem =
        pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
    s += ", mem=" + formatMemory(mem);
    // No binary translation layer is involved in running this build.
    s += ", rosetta=false";
    return s;
}

std::optional<std::uint64_t> SystemInfo::residentMemoryBytes() { return statusField("VmRSS"); }

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() { return statusField("VmHWM"); }

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter reporter;
    return reporter;
}

// Test and set happen under one lock, so of several threads calling at once exactly one gets true.
bool SystemInfoReporter::claimFirstReport() {
    std::lock_guard lock(mutex_);
    if (didLog_) return false;
    didLog_ = true;
    return true;
}

bool SystemInfoReporter::didLog() const {
    std::lock_guard lock(mutex_);
    return didLog_;
}

void SystemInfo::reportOnce(const AppLogger& logger) {
    if (!SystemInfoReporter::shared().claimFirstReport()) return;
    logger.info("Host environment: " + summary());
}

}  // namespace sonaro
