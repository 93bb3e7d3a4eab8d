#include "Velto/Audio/AudioSupport.h"

#include <cstdio>

#include "platform/defaults/UserDefaults.h"

namespace velto {

std::string applicationLogSubsystem() {
    return platform::UserDefaults::standardDomain();
}

std::shared_ptr<platform::audio::AudioDeviceService> sharedAudioDeviceService() {
    // Lives until the process ends, as the services that use it do.
    static auto* service = new std::shared_ptr<platform::audio::AudioDeviceService>(
        std::make_shared<platform::audio::AudioDeviceService>());
    return *service;
}

std::filesystem::path temporaryAudioDirectory() {
    return rt::privateTemporaryDirectory(std::filesystem::path(applicationLogSubsystem()) / "Audio",
                                         "velto-audio");
}

std::string formatFixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace velto
