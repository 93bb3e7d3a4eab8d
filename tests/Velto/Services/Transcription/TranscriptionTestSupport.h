#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crash/CrashReporter.h"
#include "runtime/Json.h"
#include "runtime/Uuid.h"

namespace velto::testing {

// A temporary folder for audio files and a crash-report spool, removed at the end.
class TempFolder {
public:
    TempFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("velto-transcription-" + rt::Uuid::random().uuidString())) {
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

private:
    std::filesystem::path path_;
};

// The messages of the events captured in a spool, in order.
inline std::vector<std::string> capturedMessages(const platform::CrashReporter& reporter) {
    std::vector<std::string> out;
    std::ifstream in(reporter.eventsFile());
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(rt::json::parse(line)["message"].get<std::string>());
    return out;
}

}  // namespace velto::testing
