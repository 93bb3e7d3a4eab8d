#include "Sonaro/Shared/Audio/AudioFile.h"

#include <mutex>

#include "runtime/Error.h"

namespace sonaro {

namespace {

std::mutex& openerMutex() {
    static std::mutex m;
    return m;
}

AudioFile::Opener& installedOpener() {
    static AudioFile::Opener opener;
    return opener;
}

std::unique_ptr<AudioFile> openWithDefaultDecoder(const std::filesystem::path&) {
    throw velto::rt::GenericError("No audio file decoder is available");
}

}  // namespace

std::unique_ptr<AudioFile> AudioFile::open(const std::filesystem::path& path) {
    Opener opener;
    {
        std::lock_guard lock(openerMutex());
        opener = installedOpener();
    }
    return opener ? opener(path) : openWithDefaultDecoder(path);
}

void AudioFile::setOpener(Opener opener) {
    std::lock_guard lock(openerMutex());
    installedOpener() = std::move(opener);
}

}  // namespace sonaro
