/*
 * Gives both pending-operation queues the same refusal reasons under separate exception types,
 * which a handler can catch singly or together through OperationQueueError.
 */
#pragma once

#include <string>

#include "runtime/KindError.h"

namespace velto {

// Why a pending-operation queue refused a change.
struct OperationQueueErrorCases;
using OperationQueueError = rt::KindError<OperationQueueErrorCases>;
struct OperationQueueErrorCases {
    enum class Kind { persistenceFailed, queueFull, notInitialized };
    std::string describe(Kind kind) const;

    // Used only in the notInitialized text, for example "CustomModeOperationQueue not
    // initialized".
    std::string queueName;
    std::string detail;  // the save error's description for persistenceFailed
};

class CustomModeQueueError : public OperationQueueError {
public:
    // The detail can be left out for queueFull and notInitialized, whose texts do not use it.
    explicit CustomModeQueueError(Kind kind, std::string detail = {})
        : OperationQueueError(kind, "CustomModeOperationQueue", std::move(detail)) {}
};

class VocabularyQueueError : public OperationQueueError {
public:
    explicit VocabularyQueueError(Kind kind, std::string detail = {})
        : OperationQueueError(kind, "VocabularyOperationQueue", std::move(detail)) {}
};

}  // namespace velto
