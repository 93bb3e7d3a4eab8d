#pragma once

#include <memory>
#include <string_view>

#include "Velto/Services/Modes/CustomModeManager.h"
#include "Velto/Services/Modes/CustomModeOperationQueue.h"
#include "Velto/Services/Modes/QueuedSyncService.h"

namespace velto {

// Sends the queued custom-mode changes to the server one at a time, applies each answer to the
// local mode, resends a conflicting update once with the local values and the server's version,
// and after every run replaces the local modes with the server's list, keeping modes that still
// have a queued change.
class CustomModeSyncService : public QueuedSyncService<CustomModeManager, CustomModeOperationQueue,
                                                       PendingCustomModeOperation::Payload> {
public:
    static constexpr std::string_view lastSyncDateKey = "CustomModeSyncService.lastSyncDate";

    CustomModeSyncService(std::shared_ptr<CustomModeManager> manager,
                          std::shared_ptr<CustomModeOperationQueue> queue, Options options = {});

private:
    PendingCustomModeOperation::Payload payloadOf(
        const PendingCustomModeOperation& r) const override;
    OperationResult sendCreate(const Operation& op, const client::APIProtocol& api) override;
    OperationResult sendUpdate(const Operation& op, const client::APIProtocol& api) override;
    OperationResult sendDelete(const Operation& op, const client::APIProtocol& api) override;
    bool resolveConflict(const Operation& op, std::int64_t serverVersion,
                         const std::shared_ptr<const client::APIProtocol>& api) override;
    void deleteLocalItem(const rt::Uuid& id) override;
    void refreshCache() override;
};

}  // namespace velto
