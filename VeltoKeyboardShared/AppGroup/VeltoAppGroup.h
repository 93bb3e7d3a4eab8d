#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/PreferenceStore.h"

namespace velto::keyboard {

// Opens the user-defaults suite that the application and its companion keyboard share. On this
// platform the app-group container is the defaults folder both processes use (0700; each suite
// a 0600 file in it); VELTO_DEFAULTS_DIR moves it, for tests.
struct VeltoAppGroup {
    // The app-group identifier, which is also the shared suite's name.
    static constexpr std::string_view identifier = "group.app.velto.Velto";
    // A plain suite of the product used when the group suite cannot be opened.
    static constexpr std::string_view fallbackSuiteName = "app.velto.Velto.keyboard-shared";
    // Written into the fallback suite: the group identifier it stands in for.
    static constexpr std::string_view fallbackSourceSuiteKey = "velto.app_group.fallback_source_suite";
    // The log subsystem of this module.
    static constexpr std::string_view logSubsystem = "app.velto.VeltoKeyboardShared";

    // The container folder of the app group; absent when there is none for this process.
    static std::optional<std::filesystem::path> containerURL();

    // The shared suite; never fails and may be called from any thread. Falls back to the
    // fallback suite and, last, to the process's standard defaults, saying so in the log. The
    // first call in a process logs one bootstrap line.
    static std::shared_ptr<rt::PreferenceStore> makeDefaults();

    // How the platform is reached (dependency `veltoAppGroupEnvironment`; tests replace it).
    struct Environment {
        std::function<std::optional<std::filesystem::path>()> containerURL;
        // The named suite, or nullptr (or a thrown rt::Error) when it cannot be opened.
        std::function<std::shared_ptr<rt::PreferenceStore>(const std::string& name)> openSuite;
        std::function<std::shared_ptr<rt::PreferenceStore>()> standardDefaults;
        std::function<std::string()> processName;

        static Environment live();
    };
    struct EnvironmentKey {
        using Value = Environment;
        static Value liveValue() { return Environment::live(); }
    };

    // Lets the next makeDefaults() write the bootstrap line again (tests only).
    static void resetBootstrapForTesting();
};

}  // namespace velto::keyboard
