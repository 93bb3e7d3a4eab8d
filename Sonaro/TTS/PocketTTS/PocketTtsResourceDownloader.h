#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Download/DownloadUtils.h"

namespace sonaro {

// One file of a hub listing: its path inside the repository and its listed size (-1: none).
struct PocketTtsRemoteFile {
    std::string path;
    std::int64_t size = -1;
    friend bool operator==(const PocketTtsRemoteFile&, const PocketTtsRemoteFile&) = default;
};

// Makes sure the PocketTTS repository (and, for voice cloning, the Mimi encoder) is on disk.
// Listings are outside input: a listed path that is absolute, has a ".." component or leaves
// the encoder folder is refused, and a listing that is no 2xx JSON reply fails as
// DownloadUtils::fetchListing says. The encoder is fetched into a
// temporary folder that is renamed into place only when every listed file arrived with its
// listed size. Calls block; run them in a task.
struct PocketTtsResourceDownloader {
    static const AppLogger& logger();

    // The home folder's ".cache/sonaro", created when missing.
    static std::filesystem::path cacheRoot();
    // The repository folder ("Models/pocket-tts" under the cache root), downloaded when any
    // required name is missing and checked again afterwards.
    static std::filesystem::path ensureModels(
        const std::optional<std::filesystem::path>& directory,
        const DownloadUtils::ProgressHandler& progressHandler = {});
    // "mimi_encoder.mlmodelc" in the repository folder, downloaded when missing.
    static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);

    static void downloadMimiEncoder(const std::filesystem::path& repository);
    // Walks a listing reply (a JSON array, as text), listing sub-folders in turn.
    static void collectFiles(const std::string& listing, std::vector<PocketTtsRemoteFile>& files,
                             int depth = 0);
};

}  // namespace sonaro
