#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto {

// The kind of a queued change, stored as "create", "update" or "delete".
enum class PendingOperationType { create, update, delete_ };
std::string_view rawValue(PendingOperationType type);
// Case-sensitive; any other text reads as create.
PendingOperationType pendingOperationTypeFrom(std::string_view raw);

// Whether a queued operation may be sent at `now`: fewer than five failures, and 2^(retries+1)
// seconds passed since the last failed attempt.
bool isOperationDue(std::int64_t retryCount, std::optional<double> lastRetryAt, double now);

}  // namespace velto
