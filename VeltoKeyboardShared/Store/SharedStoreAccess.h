#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoKeyboardShared/Support/SharedSuite.h"
#include "VeltoKeyboardShared/Support/SharedTime.h"
#include "runtime/PreferenceStore.h"

// Typed single-key access used by VeltoSharedStore (internal).
namespace velto::keyboard::detail {

inline std::optional<std::string> readString(const rt::PreferenceStore& s, std::string_view key) {
    return rt::coerceString(read(s, key));
}

inline void writeOptionalString(rt::PreferenceStore& s, std::string_view key, const std::optional<std::string>& v) {
    if (v)
        write(s, key, *v);
    else
        erase(s, key);
}

inline void writeOptionalInt(rt::PreferenceStore& s, std::string_view key, std::optional<std::int64_t> v) {
    if (v)
        write(s, key, *v);
    else
        erase(s, key);
}

// Inside a transaction: plain writes, so a failure undoes the whole record.
inline void putOptionalInt(rt::PreferenceStore& s, std::string_view key, std::optional<std::int64_t> v) {
    if (v)
        s.set(key, *v);
    else
        s.remove(key);
}

}  // namespace velto::keyboard::detail
