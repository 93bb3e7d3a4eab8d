// The shared settings and the keyboard's environment of VeltoSharedStore.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "VeltoKeyboardShared/AppGroup/VeltoSharedDefaultsKey.h"
#include "VeltoKeyboardShared/Store/SharedStoreAccess.h"
#include "VeltoKeyboardShared/Store/VeltoSharedStore.h"
#include "VeltoKeyboardShared/Support/SharedText.h"
#include "runtime/Text.h"

namespace velto::keyboard {

using K = VeltoSharedDefaultsKey;
using namespace detail;

namespace {

// These bounds apply on writing only. The reader takes a stored number from 1 up as it stands, so
// a 5 stored by other means still reads as 5.
constexpr std::int64_t kMinTimeout = 15;
constexpr std::int64_t kMaxTimeout = 3600;
constexpr std::int64_t kDefaultTimeout = 120;

// Matches exactly, so callers trim and lower-case first.
bool isAppearance(const std::string& s) { return s == "light" || s == "dark" || s == "system"; }

// True when the key is missing, else the suite's boolean reading.
bool readSwitch(const rt::PreferenceStore& s, std::string_view key) {
    // A failed read also comes back empty here, so a switch reads as on while the suite cannot be
    // read.
    auto v = read(s, key);
    return v ? rt::coerceBool(v) : true;
}

// The stored text trimmed, or `fallback` when nothing is left.
std::string readTrimmed(const rt::PreferenceStore& s, std::string_view key, std::string_view fallback) {
    auto t = trimmed(readString(s, key).value_or(""));
    return t.empty() ? std::string(fallback) : t;
}

// Keeps the first of equal entries in their original order, comparing after trimming and with
// case: {" de_DE", "", "de_DE", "fr_FR"} gives {"de_DE", "fr_FR"}. The result is never empty, and
// normalising it again changes nothing, which keyboardLocaleIdentifiers relies on to tell whether
// a stored list needs rewriting.
std::vector<std::string> normalizedLocales(const std::vector<std::string>& input) {
    std::vector<std::string> out;
    for (const auto& entry : input) {
        auto t = trimmed(entry);
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
    }
    if (out.empty()) out.push_back("en_US");
    return out;
}

// The host-application time: a number, or a string that is wholly a decimal number in the C
// locale; seconds below 1e12, milliseconds from there.
std::optional<std::int64_t> readHostTime(const std::optional<rt::PreferenceValue>& v) {
    if (!v) return std::nullopt;
    // Zero stands for "no usable time": a value of another type, such as a boolean or a list,
    // leaves it at zero and is turned away by the check below.
    double value = 0;
    if (auto* i = std::get_if<std::int64_t>(&*v)) {
        value = static_cast<double>(*i);
    } else if (auto* d = std::get_if<double>(&*v)) {
        value = *d;
    } else if (auto* s = std::get_if<std::string>(&*v)) {
        const char* begin = s->c_str();
        char* end = nullptr;
        // strtod would skip leading blanks; the whole string must be the number.
        bool leadingSpace = !s->empty() && std::isspace(static_cast<unsigned char>(s->front()));
        double parsed = leadingSpace ? 0 : rt::text::parseCNumber(begin, &end);
        // The parse must end at the last byte, so "12x" is refused. Empty text needs its own test,
        // because consuming nothing would also end at its last byte.
        value = (!leadingSpace && end == begin + s->size() && !s->empty()) ? parsed : 0;
    }
    // Written as a negated comparison so that NaN is refused together with zero and negative
    // numbers.
    if (!(value > 0) || !std::isfinite(value)) return std::nullopt;
    // 1700000000 is taken as seconds and becomes 1700000000000, while 1700000000000 is already
    // milliseconds and stays as it is.
    double ms = value >= 1e12 ? value : value * 1000.0;
    // Converting a double outside the 64-bit range is undefined in C++, so this test must come
    // before the cast. Only the millisecond branch can get this high, since scaled seconds stay
    // below 1e15.
    if (ms >= 9223372036854775808.0) return std::nullopt;  // beyond any 64-bit millisecond count
    return static_cast<std::int64_t>(ms);
}

// Blank text counts as absent, which lets recentHostApplicationBundleID move on to its second key.
std::optional<std::string> nonBlankTrimmed(const rt::PreferenceStore& s, std::string_view key) {
    auto text = readString(s, key);
    if (!text) return std::nullopt;
    auto t = trimmed(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

// Absent removes the key instead of storing false, so later reads go back to the caller's default.
void writeSwitch(rt::PreferenceStore& s, std::string_view key, std::optional<bool> value) {
    if (value)
        write(s, key, *value);
    else
        erase(s, key);
}

// The default covers only a missing or unreadable key. A value that is present goes through the
// boolean coercion, whatever its type.
bool readOptionalSwitch(const rt::PreferenceStore& s, std::string_view key, bool defaultValue) {
    auto v = read(s, key);
    return v ? rt::coerceBool(v) : defaultValue;
}

}  // namespace

// ---- Shared settings ----

std::string VeltoSharedStore::appearanceMode() const {
    // " Dark " reads as "dark". An unknown mode also reads as "dark", but the stored text is left
    // unchanged.
    auto mode = lowercased(trimmed(readString(*defaults, K::settingsAppearanceMode).value_or("")));
    return isAppearance(mode) ? mode : "dark";
}
void VeltoSharedStore::setAppearanceMode(std::string_view mode) const {
    auto m = lowercased(trimmed(mode));
    // An unknown mode is not ignored: it replaces the earlier choice with "dark".
    write(*defaults, K::settingsAppearanceMode, isAppearance(m) ? m : std::string("dark"));
}

std::int64_t VeltoSharedStore::recordingTimeoutSeconds() const {
    auto v = rt::coerceInteger(read(*defaults, K::settingsRecordingTimeoutSeconds));
    // Zero and negative numbers give 120, so storing 0 does not mean "no timeout".
    return v >= 1 ? v : kDefaultTimeout;
}
void VeltoSharedStore::setRecordingTimeoutSeconds(std::int64_t seconds) const {
    // 5 is stored as 15 and 7200 as 3600.
    write(*defaults, K::settingsRecordingTimeoutSeconds, std::clamp(seconds, kMinTimeout, kMaxTimeout));
}

bool VeltoSharedStore::recordingSoundEffects() const { return readSwitch(*defaults, K::settingsRecordingSoundEffects); }
void VeltoSharedStore::setRecordingSoundEffects(bool v) const { write(*defaults, K::settingsRecordingSoundEffects, v); }
bool VeltoSharedStore::hapticsEnabled() const { return readSwitch(*defaults, K::settingsHapticsEnabled); }
void VeltoSharedStore::setHapticsEnabled(bool v) const { write(*defaults, K::settingsHapticsEnabled, v); }

std::string VeltoSharedStore::keyboardLanguage() const {
    return readTrimmed(*defaults, K::settingsKeyboardLanguage, "English");
}
void VeltoSharedStore::setKeyboardLanguage(std::string_view language) const {
    auto t = trimmed(language);
    // Blank input stores the default itself and does not remove the key.
    write(*defaults, K::settingsKeyboardLanguage, t.empty() ? std::string("English") : t);
}

bool VeltoSharedStore::keyboardSoundEffects() const { return readSwitch(*defaults, K::settingsKeyboardSoundEffects); }
void VeltoSharedStore::setKeyboardSoundEffects(bool v) const { write(*defaults, K::settingsKeyboardSoundEffects, v); }
bool VeltoSharedStore::keyboardHaptics() const { return readSwitch(*defaults, K::settingsKeyboardHaptics); }
void VeltoSharedStore::setKeyboardHaptics(bool v) const { write(*defaults, K::settingsKeyboardHaptics, v); }
bool VeltoSharedStore::keyboardSuggestionToolbar() const {
    return readSwitch(*defaults, K::settingsKeyboardSuggestionToolbar);
}
void VeltoSharedStore::setKeyboardSuggestionToolbar(bool v) const {
    write(*defaults, K::settingsKeyboardSuggestionToolbar, v);
}
bool VeltoSharedStore::keyboardAutocorrect() const { return readSwitch(*defaults, K::settingsKeyboardAutocorrect); }
void VeltoSharedStore::setKeyboardAutocorrect(bool v) const { write(*defaults, K::settingsKeyboardAutocorrect, v); }

std::string VeltoSharedStore::historyRetention() const {
    return readTrimmed(*defaults, K::settingsHistoryRetention, "Forever");
}
void VeltoSharedStore::setHistoryRetention(std::string_view retention) const {
    auto t = trimmed(retention);
    write(*defaults, K::settingsHistoryRetention, t.empty() ? std::string("Forever") : t);
}

std::string VeltoSharedStore::selectedCloudModelID() const {
    // Normalised on reading as well as on writing, so " Q7-Ultra " stored by another writer still
    // compares equal to "q7-ultra".
    auto id = lowercased(trimmed(readString(*defaults, K::settingsSelectedCloudModelId).value_or("")));
    return id.empty() ? std::string("q7-ultra") : id;
}
void VeltoSharedStore::setSelectedCloudModelID(std::string_view modelID) const {
    auto id = lowercased(trimmed(modelID));
    write(*defaults, K::settingsSelectedCloudModelId, id.empty() ? std::string("q7-ultra") : id);
}

// ---- Keyboard environment ----

std::string VeltoSharedStore::keyboardMode() const {
    auto mode = readString(*defaults, K::keyboardMode);
    // Only truly empty text means "off". A mode made of blanks is returned as it is, because
    // nothing here trims.
    if (!mode || mode->empty()) return "off";
    return lowercased(*mode);
}
void VeltoSharedStore::setKeyboardMode(std::string_view mode) const {
    auto m = lowercased(mode);
    write(*defaults, K::keyboardMode, m.empty() ? std::string("off") : m);
}

std::vector<std::string> VeltoSharedStore::keyboardLocaleIdentifiers() const {
    // A missing key or a value that is no list is taken as {"en_US"}. That is already normal, so
    // such a read writes nothing, whereas a stored empty list differs from its normal form and is
    // rewritten.
    auto taken = [](const std::optional<rt::PreferenceValue>& v) {
        if (v)
            if (auto* list = std::get_if<rt::StringArray>(&*v)) return *list;
        return std::vector<std::string>{"en_US"};
    };
    auto stored = taken(read(*defaults, K::keyboardLocaleIdentifiers));
    auto result = normalizedLocales(stored);
    // The usual case ends here, without the cost of a transaction.
    if (result == stored) return result;
    // Rewrite under a transaction, normalising what is stored then, so a list the other
    // process stores meanwhile is not replaced by an older one.
    transaction(*defaults, [&](rt::PreferenceStore& s) {
        // Calls the suite directly and not through `read`, so that a failure ends the transaction
        // instead of passing for a missing list. If the body never gets this far, `result` still
        // holds the normal form of the first read.
        auto current = taken(s.object(K::keyboardLocaleIdentifiers));
        result = normalizedLocales(current);
        // The other process may have normalised the list since the first read, and then there is
        // nothing to write.
        if (result != current) s.set(K::keyboardLocaleIdentifiers, result);
    });
    return result;
}
void VeltoSharedStore::setKeyboardLocaleIdentifiers(const std::vector<std::string>& identifiers) const {
    write(*defaults, K::keyboardLocaleIdentifiers, normalizedLocales(identifiers));
}

std::optional<bool> VeltoSharedStore::keyboardHasFullAccess() const {
    auto v = read(*defaults, K::keyboardHasFullAccess);
    // Absent means the access is not known, which callers can tell apart from a stored false.
    if (!v) return std::nullopt;
    return rt::coerceBool(v);
}
void VeltoSharedStore::setKeyboardHasFullAccess(std::optional<bool> value) const {
    // Taken before the transaction, so time spent waiting for the suite does not move the stamp.
    auto now = nowMs();
    transaction(*defaults, [&](rt::PreferenceStore& s) {
        if (!value) {
            // Both keys go together, so no stamp outlives the value it describes.
            s.remove(K::keyboardHasFullAccess);
            s.remove(K::keyboardHasFullAccessUpdatedAt);
            return;
        }
        s.set(K::keyboardHasFullAccess, *value);
        s.set(K::keyboardHasFullAccessUpdatedAt, now);
    });
}
std::optional<std::int64_t> VeltoSharedStore::keyboardHasFullAccessUpdatedAtMs() const {
    // A stored fraction is truncated, and text reads as absent.
    return read64(read(*defaults, K::keyboardHasFullAccessUpdatedAt));
}

std::optional<std::string> VeltoSharedStore::lastHostBundleID() const {
    // Returned as stored: blanks are neither trimmed nor treated as absent, unlike in
    // recentHostApplicationBundleID.
    return readString(*defaults, K::keyboardLastHostBundleId);
}
void VeltoSharedStore::setLastHostBundleID(const std::optional<std::string>& bundleID) const {
    auto now = nowMs();
    transaction(*defaults, [&](rt::PreferenceStore& s) {
        // Only an absent id clears the record. An empty string is stored and stamped like another
        // id.
        if (!bundleID) {
            s.remove(K::keyboardLastHostBundleId);
            s.remove(K::keyboardLastHostBundleIdUpdatedAt);
            return;
        }
        s.set(K::keyboardLastHostBundleId, *bundleID);
        s.set(K::keyboardLastHostBundleIdUpdatedAt, now);
    });
}
std::optional<std::int64_t> VeltoSharedStore::lastHostBundleIDUpdatedAtMs() const {
    return read64(read(*defaults, K::keyboardLastHostBundleIdUpdatedAt));
}

std::optional<std::string> VeltoSharedStore::recentHostApplicationBundleID(std::int64_t maxAgeMs) const {
    auto recordedAt = readHostTime(read(*defaults, K::keyboardHostApplicationBundleIDTimeInterval));
    // Without a usable time the id is not returned, even if one is stored, because its age cannot
    // be judged.
    if (!recordedAt) return std::nullopt;
    // The limit is inclusive: with maxAgeMs 5000 an id recorded 5000 ms ago is accepted and one
    // from 5001 ms ago is not. A time ahead of the clock has age 0 and so counts as recent.
    if (ageMs(nowMs(), *recordedAt) > maxAgeMs) return std::nullopt;
    // The keyboard's id wins, and the dictation id is used only when it is missing or blank. The
    // one time checked above decides for both.
    if (auto id = nonBlankTrimmed(*defaults, K::keyboardHostApplicationBundleID)) return id;
    return nonBlankTrimmed(*defaults, K::dictationHostApplicationBundleID);
}

// ---- Runtime switches ----

void VeltoSharedStore::setAllowPrivateExtensionOpenFallback(std::optional<bool> value) const {
    writeSwitch(*defaults, K::runtimeAllowPrivateExtensionOpenFallback, value);
}
bool VeltoSharedStore::allowPrivateExtensionOpenFallback(bool defaultValue) const {
    // The default is not stored, so callers passing different defaults get different answers until
    // the key is set.
    return readOptionalSwitch(*defaults, K::runtimeAllowPrivateExtensionOpenFallback, defaultValue);
}
void VeltoSharedStore::setEnableHostProbeDebugIntrospection(std::optional<bool> value) const {
    writeSwitch(*defaults, K::runtimeEnableHostProbeDebugIntrospection, value);
}
bool VeltoSharedStore::enableHostProbeDebugIntrospection(bool defaultValue) const {
    return readOptionalSwitch(*defaults, K::runtimeEnableHostProbeDebugIntrospection, defaultValue);
}

}  // namespace velto::keyboard
