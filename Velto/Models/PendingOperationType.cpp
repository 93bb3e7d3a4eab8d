/*
 * Maps operation kinds to their stored text and back, and decides from the failure count and the
 * last attempt whether an operation may be sent again.
 */
#include "Velto/Models/PendingOperationType.h"

#include <cmath>

namespace velto {

std::string_view rawValue(PendingOperationType type) {
    switch (type) {
        case PendingOperationType::create:
            return "create";
        case PendingOperationType::update:
            return "update";
        case PendingOperationType::delete_:
            return "delete";
    }
    return "create";
}

PendingOperationType pendingOperationTypeFrom(std::string_view raw) {
    if (raw == "update") return PendingOperationType::update;
    if (raw == "delete") return PendingOperationType::delete_;
    return PendingOperationType::create;
}

bool isOperationDue(std::int64_t retryCount, std::optional<double> lastRetryAt, double now) {
    // Five failures stop sending until the count is lowered, as resetRetry does.
    if (retryCount > 4) return false;
    if (!lastRetryAt) return true;
    // With one failure at second 100 the wait is 2^2 = 4, so it is due from 104 on; with four
    // failures the wait is 32 seconds.
    return now >= *lastRetryAt + std::pow(2.0, static_cast<double>(retryCount + 1));
}

}  // namespace velto
