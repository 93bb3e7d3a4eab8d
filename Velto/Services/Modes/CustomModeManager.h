#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Velto/Models/CustomMode.h"
#include "Velto/Services/Modes/CustomModeOperationQueue.h"
#include "Velto/Services/Modes/QueuedItemManager.h"
#include "runtime/KindError.h"
#include "runtime/Subscription.h"

namespace velto {

struct CustomModeErrorCases;
using CustomModeError = rt::KindError<CustomModeErrorCases>;
struct CustomModeErrorCases {
    enum class Kind { limitReached, duplicateName, notFound };
    std::string describe(Kind kind) const;
};

// Reads and changes the custom modes: every change is saved locally first, then queued for the
// server and a debounced sync is asked for while online. Main thread only.
class CustomModeManager final : public QueuedItemManager<CustomMode, CustomModeOperationQueue> {
public:
    static constexpr std::size_t maxModes = 10;
    CustomModeManager(const platform::persistence::ModelContainer& container,
                      std::shared_ptr<CustomModeOperationQueue> queue, Options options);

    // Ordered by sortOrder, then name as file managers sort; empty when the store fails.
    std::vector<std::shared_ptr<CustomMode>> fetchModes();
    std::vector<std::shared_ptr<CustomMode>> fetchEnabledModes();
    std::shared_ptr<CustomMode> fetchMode(const rt::Uuid& id);

    // Throws CustomModeError (limitReached, duplicateName), OperationQueueError when the queue
    // cannot take the change, or the store's error.
    std::shared_ptr<CustomMode> createMode(const std::string& name, const std::string& instructions,
                                           const std::string& iconName,
                                           const std::optional<std::string>& language,
                                           const std::optional<std::string>& translateTo,
                                           const std::vector<ModeVocabularyEntry>& vocabulary);
    struct Changes {
        std::optional<std::string> name, instructions, iconName, language, translateTo;
        std::optional<std::vector<ModeVocabularyEntry>> vocabulary;
        std::optional<bool> isEnabled;
        std::optional<std::int64_t> sortOrder;
    };
    // An empty language or target language clears it. Throws as createMode (no limit).
    void updateMode(const std::shared_ptr<CustomMode>& mode, const Changes& changes);
    // Throws OperationQueueError when the queue is full (nothing is deleted then).
    void deleteMode(const std::shared_ptr<CustomMode>& mode);
    // Throws OperationQueueError when the queue cannot take the changed modes.
    void reorderModes(const std::vector<std::shared_ptr<CustomMode>>& modes);

    // The server's list replaces the local copies; modes with a queued change stay as they are.
    void replaceWithServerModes(const std::vector<std::shared_ptr<CustomMode>>& serverModes);
    // Any thread: true (and logged as a replacement) when replaceWithServerModes would change
    // nothing.
    bool serverModesChangeNothing(const std::vector<std::shared_ptr<CustomMode>>& serverModes) const;
    // Any thread: replaceWithServerModes a batch at a time, each run on the main thread by
    // `onMain`; nothing when `goOn` stopped it (QueuedItemManager::replaceWithServerItemsInBatches).
    std::optional<std::size_t> replaceWithServerModesInBatches(
        const std::vector<std::shared_ptr<CustomMode>>& serverModes, const std::set<rt::Uuid>& acknowledged,
        const std::function<void(const std::function<void()>&)>& onMain,
        const std::function<bool()>& goOn);
    std::set<rt::Uuid> pendingOperationModeIDs() { return queuedItemIDs(); }

    // Each stored mode's `syncStatusRaw`, by id.
    using SyncStatuses = std::unordered_map<rt::Uuid, std::string>;
    // Gives the statuses at once, then again on the main thread after saves to the modes' store
    // (a local change, a sync's answer), until the subscription ends; a burst of saves gives
    // one reading. Ends on the main thread.
    rt::Subscription observeSyncStatuses(std::function<void(const SyncStatuses&)> handler);

private:
    SyncStatuses syncStatuses();
    std::shared_ptr<PendingCustomModeOperation> updateOperation(const CustomMode& mode,
                                                                std::int64_t expectedVersion);

    // Expires with the manager: a reading posted to the main thread finds it gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velto
