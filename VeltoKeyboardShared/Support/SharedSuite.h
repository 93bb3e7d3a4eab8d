#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "runtime/PreferenceStore.h"

// Access to the shared suite that never throws (internal): the store's readers fall back to
// defaults, so a suite that cannot be read reads as empty and a failed write is logged.
namespace velto::keyboard::detail {

std::optional<rt::PreferenceValue> read(const rt::PreferenceStore& suite, std::string_view key);
void write(rt::PreferenceStore& suite, std::string_view key, const rt::PreferenceValue& value);
void erase(rt::PreferenceStore& suite, std::string_view key);

// Runs `body` as one transaction of the suite; when the suite fails, none of the body's writes
// happen, the failure is logged, and false is returned. Bodies throw nothing of their own.
bool transaction(rt::PreferenceStore& suite, const std::function<void(rt::PreferenceStore&)>& body);

// Runs `body`, which only reads, inside one transaction of the suite, so that a record spread
// over several keys is read as one writer left it and never half of one write and half of the
// next. When the suite cannot give a transaction the failure is logged and `body` is not run.
bool readTogether(rt::PreferenceStore& suite,
                  const std::function<void(const rt::PreferenceStore&)>& body);

}  // namespace velto::keyboard::detail
