/*
 * Starts the shared crash reporter with options built from the build's version keys, then sets up
 * a tracker that posts its work to the main executor and reports hangs through the same reporter.
 */
#include "Velto/App/CrashReporting.h"

#include <string>

#include "Velto/App/VeltoApplication.h"
#include "VeltoClient/Configuration/InfoDictionary.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"

namespace velto {
namespace {

// A value that is not a string counts as absent.
std::optional<std::string> infoText(std::string_view key) {
    auto value = client::InfoDictionary::value(key);
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

}  // namespace

platform::CrashReporter::Options crashReportingOptions() {
    platform::CrashReporter::Options options;
    options.releaseName = platform::CrashReporter::releaseName(
        releaseApplicationId, infoText("CFBundleShortVersionString"), infoText("CFBundleVersion"));
    return options;
}

std::unique_ptr<platform::AppHangTracker> startCrashReporting() {
    auto options = crashReportingOptions();
    auto& reporter = platform::CrashReporter::shared();
    reporter.start(options);
    auto* main = rt::MainExecutor::shared();
    // The reporter is already running here, so a null result means only that hangs go unwatched;
    // the main executor must exist before this call.
    if (!options.enableAppHangTracking || !main) return nullptr;
    // Static because the tracker is given the clock itself, not a share in its ownership.
    static auto clock = rt::ContinuousClock::shared();
    return std::make_unique<platform::AppHangTracker>(
        *clock, rt::seconds(options.appHangTimeoutInterval),
        [main](std::function<void()> fn) { main->post(std::move(fn)); },
        [&reporter](rt::Duration hang) {
            platform::CrashReporter::Scope scope;
            scope.level = platform::CrashReporter::Level::error;
            // The cast drops fractions, so a hang of 2000.9 ms reads 2000 and "at least" stays
            // true.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(hang).count();
            reporter.captureMessage("App hanging for at least " + std::to_string(ms) + " ms.",
                                    scope);
        });
}

}  // namespace velto
