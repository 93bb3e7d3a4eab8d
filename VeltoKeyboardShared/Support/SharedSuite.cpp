/*
 * Turns the suite's rt::Error exceptions into a log line and a neutral result: an empty read, a
 * skipped write or false. Other exception types pass through to the caller.
 */
#include "VeltoKeyboardShared/Support/SharedSuite.h"

#include <string>

#include "VeltoKeyboardShared/AppGroup/VeltoAppGroup.h"
#include "runtime/Error.h"
#include "runtime/Logger.h"

namespace velto::keyboard::detail {
namespace {

const rt::Logger& logger() {
    // Built on first use and then shared; C++ makes this initialisation thread-safe.
    static const rt::Logger log(std::string(VeltoAppGroup::logSubsystem), "app-group");
    return log;
}

void report(const char* operation, std::string_view key, const rt::Error& e) {
    logger().error(std::string("Shared suite ") + operation + " failed for key " +
                   std::string(key) + ": " + rt::privateValue(e.description()));
}

}  // namespace

std::optional<rt::PreferenceValue> read(const rt::PreferenceStore& suite, std::string_view key) {
    try {
        return suite.object(key);
    } catch (const rt::Error& e) {
        report("read", key, e);
        // The caller cannot tell a failed read from a missing key.
        return std::nullopt;
    }
}

void write(rt::PreferenceStore& suite, std::string_view key, const rt::PreferenceValue& value) {
    try {
        suite.set(key, value);
    } catch (const rt::Error& e) {
        report("write", key, e);
    }
}

void erase(rt::PreferenceStore& suite, std::string_view key) {
    try {
        suite.remove(key);
    } catch (const rt::Error& e) {
        report("remove", key, e);
    }
}

bool transaction(rt::PreferenceStore& suite,
                 const std::function<void(rt::PreferenceStore&)>& body) {
    try {
        // Bodies should call the suite's own methods, not `write` or `erase` from here: those
        // swallow the error, and the transaction would carry on without the failed step.
        suite.transaction(body);
        return true;
    } catch (const rt::Error& e) {
        report("transaction", "", e);
        return false;
    }
}

bool readTogether(rt::PreferenceStore& suite,
                  const std::function<void(const rt::PreferenceStore&)>& body) {
    // The body sees the suite as const, so it cannot write through it.
    return transaction(suite, [&](rt::PreferenceStore& s) { body(s); });
}

}  // namespace velto::keyboard::detail
