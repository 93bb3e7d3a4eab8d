/*
 * Holds file deletion and an existence check as replaceable functions, acting on the disk in the
 * live value and touching nothing in the others.
 */
#pragma once

#include <filesystem>
#include <functional>

namespace velto {

// File operations the dictation feature needs (`fileClient`).
struct FileClient {
    std::function<void(const std::filesystem::path&)> deleteFile;
    std::function<bool(const std::filesystem::path&)> fileExists;

    static FileClient liveValue() {
        // Removal throws on failure, so callers must catch; a file already gone is no error.
        return FileClient{
            .deleteFile = [](const std::filesystem::path& p) { std::filesystem::remove(p); },
            .fileExists =
                [](const std::filesystem::path& p) {
                    // With an error code, a path that cannot be examined counts as missing instead
                    // of throwing.
                    std::error_code ec;
                    return std::filesystem::exists(p, ec);
                }};
    }
    static FileClient previewValue() {
        return FileClient{.deleteFile = [](const std::filesystem::path&) {},
                          .fileExists = [](const std::filesystem::path&) { return false; }};
    }
    static FileClient testValue() { return previewValue(); }
};

}  // namespace velto
