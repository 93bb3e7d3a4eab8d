#pragma once

#include "Velto/Models/PendingCustomModeOperation.h"
#include "Velto/Services/Modes/OperationQueueError.h"
#include "Velto/Services/Modes/PendingOperationQueue.h"

namespace velto {

// The custom-mode changes the server has not accepted yet, at most 50 of them.
class CustomModeOperationQueue final
    : public PendingOperationQueue<PendingCustomModeOperation, CustomModeQueueError> {
public:
    static constexpr std::size_t maxOperations = 50;
    explicit CustomModeOperationQueue(const platform::persistence::ModelContainer& container,
                                      rt::MainExecutor* executor = nullptr,
                                      AccountSource account = {});
};

}  // namespace velto
