#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Velto/Services/Modes/QueuedSyncService.h"
#include "Velto/Services/Modes/VocabularyManager.h"
#include "Velto/Services/Modes/VocabularyOperationQueue.h"

namespace velto {

// What a queued vocabulary change carries; an absent value is not part of the change.
struct VocabularyOperationPayload {
    std::optional<std::string> input;
    std::optional<std::string> replacement;
    std::optional<bool> isEnabled;
    friend bool operator==(const VocabularyOperationPayload&,
                           const VocabularyOperationPayload&) = default;
};

// Sends the queued vocabulary changes to the server one at a time, applies each answer to the
// local entry, settles a version conflict by resending the local values once (last writer
// wins), and after every run replaces the local vocabulary with the server's list, keeping
// entries that still have a queued change.
class VocabularySyncService : public QueuedSyncService<VocabularyManager, VocabularyOperationQueue,
                                                       VocabularyOperationPayload> {
public:
    static constexpr std::string_view lastSyncDateKey = "VocabularySyncService.lastSyncDate";

    VocabularySyncService(std::shared_ptr<VocabularyManager> manager,
                          std::shared_ptr<VocabularyOperationQueue> queue, Options options = {});

private:
    VocabularyOperationPayload payloadOf(const PendingVocabularyOperation& r) const override;
    OperationResult sendCreate(const Operation& op, const client::APIProtocol& api) override;
    OperationResult sendUpdate(const Operation& op, const client::APIProtocol& api) override;
    OperationResult sendDelete(const Operation& op, const client::APIProtocol& api) override;
    bool resolveConflict(const Operation& op, std::int64_t serverVersion,
                         const std::shared_ptr<const client::APIProtocol>& api) override;
    void deleteLocalItem(const rt::Uuid& id) override;
    void refreshCache() override;
};

}  // namespace velto
