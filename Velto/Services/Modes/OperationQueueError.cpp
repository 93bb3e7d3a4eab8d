/*
 * Builds the readable text for a queue refusal from its kind and the stored strings.
 */
#include "Velto/Services/Modes/OperationQueueError.h"

namespace velto {

std::string OperationQueueErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::persistenceFailed:
            return "Failed to save operation: " + detail;
        case Kind::queueFull:
            return "Operation queue is full. Please wait for sync to complete.";
        case Kind::notInitialized:
            return queueName + " not initialized";
    }
    // Reached only when kind holds a value outside the three enumerators.
    return {};
}

}  // namespace velto
