/*
 * Gives the audio code its log subsystem, one device service for the process, a temporary folder
 * and fixed-decimal text. The subsystem is read from the user defaults at each call and also names
 * the temporary folder, so the defaults domain must be set before either is used.
 */
#include "Velto/Audio/AudioSupport.h"

#include <cstdio>

#include "platform/defaults/UserDefaults.h"
#include "runtime/Text.h"

namespace velto {

std::string applicationLogSubsystem() {
    return platform::UserDefaults::standardDomain();
}

std::shared_ptr<platform::audio::AudioDeviceService> sharedAudioDeviceService() {
    // Lives until the process ends, as the services that use it do.
    static auto* service = new std::shared_ptr<platform::audio::AudioDeviceService>(
        std::make_shared<platform::audio::AudioDeviceService>());
    // Callers get a copy of the pointer; the one kept here stops the count from reaching zero.
    return *service;
}

std::filesystem::path temporaryAudioDirectory() {
    return rt::privateTemporaryDirectory(std::filesystem::path(applicationLogSubsystem()) / "Audio",
                                         "velto-audio");
}

std::string formatFixed(double value, int decimals) {
    return rt::text::fixedText(value, decimals);
}

}  // namespace velto
