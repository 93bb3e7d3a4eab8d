#pragma once

#include <filesystem>
#include <string_view>

namespace sonaro {

// Where speech synthesis keeps its files.
struct TtsModels {
    // "$XDG_CACHE_HOME/sonaro" (an absolute XDG_CACHE_HOME), else "~/.cache/sonaro"; created with
    // its parents when missing. Throws std::filesystem::filesystem_error when it cannot be made.
    static std::filesystem::path cacheDirectory();
    // The Kokoro model folder: "Models/kokoro" in the cache directory (not created).
    static std::filesystem::path kokoroDirectory();
};

// Fetches side files of Kokoro synthesis from the model repository.
struct TtsResourceDownloader {
    static constexpr std::string_view kokoroRepository = "Quorvi/kokoro-82m-coreml";
    // The file's place in the Kokoro model folder, downloaded from the repository when missing.
    // Throws TTSError::modelNotFound when the download fails, the file system's error when the
    // folder cannot be made.
    static std::filesystem::path ensureKokoroFile(std::string_view name);
};

}  // namespace sonaro
