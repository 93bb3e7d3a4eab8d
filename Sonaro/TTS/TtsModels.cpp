/*
 * Finds the speech synthesis cache on disk and fills its Kokoro folder on demand. Each path is
 * built on cacheDirectory, so asking for any of them creates the base cache folder.
 * ensureKokoroFile returns a file already there and otherwise downloads it.
 */
#include "Sonaro/TTS/TtsModels.h"

#include <cstdlib>

#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/AssetDownloader.h"
#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/Download/ModelRegistry.h"
#include "Sonaro/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonaro/TTS/TTSError.h"

namespace sonaro {

namespace fs = std::filesystem;

fs::path TtsModels::cacheDirectory() {
    fs::path base;
    // A relative or empty XDG_CACHE_HOME is ignored and the home folder used instead.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else if (auto home = userHomeDirectory()) {
        base = *home / ".cache";
    } else {
        throw fs::filesystem_error("No home folder for the speech synthesis cache",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    const auto dir = base / "sonaro";
    fs::create_directories(dir);
    return dir;
}

fs::path TtsModels::kokoroDirectory() {
    return cacheDirectory() / "Models" / "kokoro";
}

fs::path TtsResourceDownloader::ensureKokoroFile(std::string_view name) {
    const auto folder = TtsModels::kokoroDirectory();
    fs::create_directories(folder);
    // Only the last path component is kept locally: "voices/a.json" is stored as "a.json", while
    // the URL is resolved from the full name.
    const auto destination = folder / fs::path(std::string(name)).filename();
    if (fs::exists(destination)) return destination;
    // Resolving the URL is inside the try as well, so its exceptions also become modelNotFound.
    try {
        AssetDownloader::Descriptor descriptor{
            std::string(name), ModelRegistry::resolveModelURL(kokoroRepository, name), destination,
            true, AssetDownloader::TransferMode::data()};
        return AssetDownloader::ensure(descriptor, *DownloadUtils::sharedSession(),
                                       KokoroSynthesizer::logger());
    } catch (const std::exception& e) {
        throw TTSError::modelNotFound("Failed to download " + std::string(name) + ": " +
                                      velto::rt::describe(e));
    }
}

}  // namespace sonaro
