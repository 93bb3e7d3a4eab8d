#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Velto/Audio/AudioStorageService.h"
#include "runtime/Uuid.h"

namespace velto {

// The recordings storage for features (`audioStorage`). References are the stored file names
// that the storing operations return. No operation throws.
struct AudioStorageClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "audioStorage";

    std::function<std::optional<std::string>(const std::filesystem::path&, const rt::Uuid&)>
        persistAudio;
    std::function<std::optional<std::string>(const std::filesystem::path&, const rt::Uuid&)>
        importAudio;
    std::function<void(const std::string&)> deleteAudio;
    std::function<bool(const std::string&)> audioFileExists;
    std::function<std::optional<std::filesystem::path>(const std::string&)> resolveAudioURL;
    std::function<std::optional<std::filesystem::path>(const std::string&)> audioURL;
    std::function<void(int)> cleanupOldAudioFiles;
    std::function<std::int64_t()> totalStorageSize;
    std::function<int()> audioFileCount;

    // The client over one service; operations run on the calling thread.
    static AudioStorageClient forService(std::function<AudioStorageService&()> service);

    static AudioStorageClient liveValue();
    static AudioStorageClient previewValue();
    static AudioStorageClient testValue();
};

}  // namespace velto
