/*
 * Opens the shared preference store in falling order of preference: the group suite, then a
 * fallback suite marked with the group's name, then the standard defaults. The container, the
 * suites and the process name are reached through an Environment taken from the dependency values,
 * so tests can replace them. The only state kept here is a process-wide flag, guarded by a mutex,
 * that limits the bootstrap line to one; the store itself is opened anew on each makeDefaults
 * call.
 */
#include "VeltoKeyboardShared/AppGroup/VeltoAppGroup.h"

#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/defaults/UserDefaults.h"
#include "runtime/Dependencies.h"
#include "runtime/Logger.h"

namespace velto::keyboard {
namespace {

// Built on first use, which avoids depending on the initialization order of other globals.
const rt::Logger& logger() {
    static const rt::Logger log(std::string(VeltoAppGroup::logSubsystem), "app-group");
    return log;
}

// One bootstrap line per process; concurrent first callers wait for the one that writes it.
std::mutex g_bootstrapMutex;
bool g_bootstrapped = false;

void bootstrapOnce(const VeltoAppGroup::Environment& env) {
    std::lock_guard lock(g_bootstrapMutex);
    if (g_bootstrapped) return;
    // Set before the environment is asked, so an exception from it does not make later calls try
    // the line again.
    g_bootstrapped = true;
    auto process = env.processName();
    auto container = env.containerURL();
    if (container)
        logger().info("App Group bootstrap process=" + process + ", suite=" + std::string(VeltoAppGroup::identifier) +
                      ", container=" + container->string());
    else
        logger().error("App Group bootstrap missing container process=" + process +
                       ", suite=" + std::string(VeltoAppGroup::identifier));
}

// Folds the two ways a suite can fail to open, a null pointer and a thrown rt::Error, into
// nullptr. Other exceptions pass through.
std::shared_ptr<rt::PreferenceStore> tryOpen(const VeltoAppGroup::Environment& env, const std::string& name) {
    try {
        return env.openSuite(name);
    } catch (const rt::Error&) {
        return nullptr;  // the caller logs that the suite did not open
    }
}

std::string currentProcessName() {
    // Linux cuts this name to 15 characters, so "velto-keyboard-helper" is logged as
    // "velto-keyboard-".
    std::ifstream comm("/proc/self/comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) return name;
    return "unknown";
}

}  // namespace

VeltoAppGroup::Environment VeltoAppGroup::Environment::live() {
    Environment env;
    env.containerURL = []() -> std::optional<std::filesystem::path> {
        try {
            auto dir = platform::UserDefaults::directory();
            std::error_code ec;
            // The error_code form reports a failed query without throwing filesystem_error. A
            // missing folder does not count as existing, so its path is still returned.
            auto status = std::filesystem::status(dir, ec);
            // A missing folder is made (0700) when the suite is first opened; anything else
            // standing in its place means there is no container.
            if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return std::nullopt;
            return dir;
        } catch (const rt::Error&) {
            return std::nullopt;
        }
    };
    env.openSuite = [](const std::string& name) -> std::shared_ptr<rt::PreferenceStore> {
        return platform::UserDefaults::suite(name);
    };
    env.standardDefaults = [] { return rt::defaultAppStorage(); };
    env.processName = currentProcessName;
    return env;
}

std::optional<std::filesystem::path> VeltoAppGroup::containerURL() {
    return rt::dependency<EnvironmentKey>().containerURL();
}

std::shared_ptr<rt::PreferenceStore> VeltoAppGroup::makeDefaults() {
    // Taken once, so that the container check, the opening of the suites and the last resort all
    // use the same environment.
    auto env = rt::dependency<EnvironmentKey>();
    bootstrapOnce(env);
    const std::string group(identifier);
    if (env.containerURL()) {
        // A container does not guarantee a suite: if opening fails, control goes on to the
        // fallback below, just as it does without a container.
        if (auto suite = tryOpen(env, group)) return suite;
        logger().error("Failed to create UserDefaults for App Group suite " + group);
    } else {
        logger().error("App Group container unavailable for suite " + group);
    }
    const std::string fallback(fallbackSuiteName);
    if (auto suite = tryOpen(env, fallback)) {
        try {
            // Marking is best effort. If the write throws, the failure is logged and the open
            // fallback suite is still returned.
            suite->set(fallbackSourceSuiteKey, group);
        } catch (const rt::Error& e) {
            logger().error("Failed to mark fallback suite " + fallback + ": " + rt::privateValue(e.description()));
        }
        return suite;
    }
    // The platform has no fault level; error is the most severe one.
    logger().error("Failed to create fallback UserDefaults suite " + fallback);
    return env.standardDefaults();
}

void VeltoAppGroup::resetBootstrapForTesting() {
    // Takes the same mutex as bootstrapOnce, so the flag cannot change while a bootstrap line is
    // being written.
    std::lock_guard lock(g_bootstrapMutex);
    g_bootstrapped = false;
}

}  // namespace velto::keyboard
