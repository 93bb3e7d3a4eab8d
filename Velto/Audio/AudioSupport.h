#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "runtime/MainActor.h"
#include "platform/audio/AudioDeviceService.h"
#include "runtime/MainExecutor.h"
#include "runtime/PrivateFolders.h"

namespace velto {

// The logging subsystem of the application: its id ("app.velto.Velto", ".debug" in debug
// builds), which the shell gives the standard user defaults as their domain at start-up.
std::string applicationLogSubsystem();

// The process's sound-server device service (default server, shared main executor), made on
// first use.
std::shared_ptr<platform::audio::AudioDeviceService> sharedAudioDeviceService();

// The private folders of the runtime, under the names the audio code has always used.
using rt::createPrivateDirectories;
using rt::makePrivateDirectory;

// Where temporary audio (the recording being captured, converted and padded copies) goes: the
// application's private temporary folder "<application id>/Audio" (rt::privateTemporaryDirectory).
std::filesystem::path temporaryAudioDirectory();

// printf's "%f": six decimals.
std::string formatFixed(double value, int decimals = 6);

}  // namespace velto
