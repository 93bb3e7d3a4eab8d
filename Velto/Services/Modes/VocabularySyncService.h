#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Velto/Services/Modes/SyncServiceCore.h"
#include "Velto/Services/Modes/VocabularyManager.h"
#include "Velto/Services/Modes/VocabularyOperationQueue.h"

namespace velto {

// Sends the queued vocabulary changes to the server one at a time, applies each answer to the
// local entry, settles a version conflict by resending the local values once (last writer
// wins), and after every run replaces the local vocabulary with the server's list, keeping
// entries that still have a queued change.
class VocabularySyncService : public SyncServiceCore {
public:
    static constexpr std::string_view lastSyncDateKey = "VocabularySyncService.lastSyncDate";

    VocabularySyncService(std::shared_ptr<VocabularyManager> manager,
                          std::shared_ptr<VocabularyOperationQueue> queue, Options options = {});

    void processPendingOperations() override;

    enum class Outcome { success, notFound, alreadyExists, conflict, networkError, serverError };
    struct OperationResult {
        Outcome outcome = Outcome::success;
        std::int64_t serverVersion = 0;  // conflict
        int statusCode = 0;              // serverError
        std::optional<std::string> message;
    };

private:
    struct Operation {
        std::shared_ptr<PendingVocabularyOperation> record;  // main thread only
        rt::Uuid id;
        PendingOperationType type = PendingOperationType::create;
        rt::Uuid entryId;
        std::optional<std::string> input;
        std::optional<std::string> replacement;
        std::optional<bool> isEnabled;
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

    std::shared_ptr<VocabularyManager> manager_;
    std::shared_ptr<VocabularyOperationQueue> queue_;
};

}  // namespace velto
