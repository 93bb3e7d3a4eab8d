#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/audio/AudioDeviceService.h"
#include "runtime/MainExecutor.h"

namespace velto {

// The logging subsystem of the application: its id ("app.velto.Velto", ".debug" in debug
// builds), which the shell gives the standard user defaults as their domain at start-up.
std::string applicationLogSubsystem();

// Runs fn on the main executor and returns its result: directly on the main thread or when
// there is no executor, else posted while the caller waits.
template <class F>
auto onMainActor(F&& fn) -> std::invoke_result_t<F> {
    auto* executor = rt::MainExecutor::shared();
    if (!executor || executor->isMainThread()) return std::forward<F>(fn)();
    return executor->runSync(std::forward<F>(fn));
}

// The process's sound-server device service (default server, shared main executor), made on
// first use.
std::shared_ptr<platform::audio::AudioDeviceService> sharedAudioDeviceService();

// Creates the folder and its missing parents for this user alone (0700). An existing folder is
// left as it is. False, with the reason in `ec`, when a level cannot be made.
bool createPrivateDirectories(const std::filesystem::path& dir, std::error_code& ec);

// Where temporary audio (the recording being captured, converted copies) goes: a folder of the
// application that only this user can enter (0700), under $XDG_RUNTIME_DIR, else under the
// cache folder ($XDG_CACHE_HOME, else ~/.cache), else a new private folder in the system's
// temporary folder. An existing folder is used only when it is a real folder owned by this
// user, and is closed to others first.
std::filesystem::path temporaryAudioDirectory();

// printf's "%f": six decimals.
std::string formatFixed(double value, int decimals = 6);

}  // namespace velto
