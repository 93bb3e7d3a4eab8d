#pragma once

#include <string>

#include "runtime/Error.h"

namespace velto {

// Why a pending-operation queue refused a change.
class OperationQueueError : public rt::Error {
public:
    enum class Kind { persistenceFailed, queueFull, notInitialized };
    OperationQueueError(Kind kind, std::string queueName, std::string detail = {})
        : kind(kind), queueName(std::move(queueName)), detail(std::move(detail)) {}
    std::string description() const override;

    Kind kind;
    std::string queueName;
    std::string detail;  // the save error's description for persistenceFailed
};

class CustomModeQueueError : public OperationQueueError {
public:
    explicit CustomModeQueueError(Kind kind, std::string detail = {})
        : OperationQueueError(kind, "CustomModeOperationQueue", std::move(detail)) {}
};

class VocabularyQueueError : public OperationQueueError {
public:
    explicit VocabularyQueueError(Kind kind, std::string detail = {})
        : OperationQueueError(kind, "VocabularyOperationQueue", std::move(detail)) {}
};

}  // namespace velto
