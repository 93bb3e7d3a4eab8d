#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Services/Modes/CustomModeManager.h"
#include "Velto/Services/Modes/CustomModeOperationQueue.h"
#include "Velto/Services/Modes/SyncServiceCore.h"

namespace velto {

// Sends the queued custom-mode changes to the server one at a time, applies each answer to the
// local mode, resends a conflicting update once with the local values and the server's version,
// and after every run replaces the local modes with the server's list, keeping modes that still
// have a queued change.
class CustomModeSyncService : public SyncServiceCore {
public:
    static constexpr std::string_view lastSyncDateKey = "CustomModeSyncService.lastSyncDate";

    CustomModeSyncService(std::shared_ptr<CustomModeManager> manager,
                          std::shared_ptr<CustomModeOperationQueue> queue, Options options = {});

    void processPendingOperations() override;

    enum class Outcome {
        success,
        conflict,
        notFound,
        alreadyExists,
        limitExceeded,
        networkError,
        serverError
    };
    struct OperationResult {
        Outcome outcome = Outcome::success;
        std::int64_t serverVersion = 0;  // conflict
        int statusCode = 0;              // serverError
        std::optional<std::string> message;
    };

private:
    struct Operation {
        std::shared_ptr<PendingCustomModeOperation> record;  // main thread only
        rt::Uuid id;
        PendingOperationType type = PendingOperationType::create;
        rt::Uuid modeId;
        PendingCustomModeOperation::Payload payload;
        std::optional<std::int64_t> expectedVersion;
    };

    bool processOperation(const Operation& op);
    OperationResult sendCreate(const Operation& op, const client::APIProtocol& api);
    OperationResult sendUpdate(const Operation& op, const client::APIProtocol& api);
    OperationResult sendDelete(const Operation& op, const client::APIProtocol& api);
    void resolveConflict(const Operation& op, std::int64_t serverVersion);
    std::size_t queuedCount() override;
    void refreshCache() override;
    void failed(const Operation& op, bool countsTowardRetries);
    void remove(const Operation& op);
    void deleteLocalMode(const rt::Uuid& id);

    std::shared_ptr<CustomModeManager> manager_;
    std::shared_ptr<CustomModeOperationQueue> queue_;
};

}  // namespace velto
