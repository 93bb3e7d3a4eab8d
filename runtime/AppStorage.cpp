#include "runtime/AppStorage.h"

#include "runtime/Error.h"
#include "runtime/Logger.h"

namespace velto::rt::detail {

namespace {
bool isNumeric(const PreferenceValue& v) {
    return std::holds_alternative<bool>(v) || std::holds_alternative<std::int64_t>(v) ||
           std::holds_alternative<double>(v);
}
}  // namespace

bool readStored(const std::optional<PreferenceValue>& v, bool& out) {
    if (!v || !isNumeric(*v)) return false;
    out = coerceBool(v);
    return true;
}

bool readStored(const std::optional<PreferenceValue>& v, std::int64_t& out) {
    if (!v || !isNumeric(*v)) return false;
    out = coerceInteger(v);
    return true;
}

bool readStored(const std::optional<PreferenceValue>& v, double& out) {
    if (!v || !isNumeric(*v)) return false;
    out = coerceDouble(v);
    return true;
}

bool readStored(const std::optional<PreferenceValue>& v, std::string& out) {
    if (!v) return false;
    if (auto* s = std::get_if<std::string>(&*v)) {
        out = *s;
        return true;
    }
    return false;
}

void reportStorageFailure(const char* what, const std::string& key, const std::exception& e) {
    static Logger logger("velto.runtime", "AppStorage");
    logger.error(std::string("Could not ") + what + " the setting \"" + key + "\": " + describe(e));
}

}  // namespace velto::rt::detail
