#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Velto/Models/CustomMode.h"
#include "Velto/Services/Modes/CustomModeOperationQueue.h"
#include "platform/persistence/ModelContext.h"
#include "runtime/Error.h"
#include "runtime/Logger.h"

namespace velto {

class CustomModeError : public rt::Error {
public:
    enum class Kind { limitReached, duplicateName, notFound };
    explicit CustomModeError(Kind kind) : kind(kind) {}
    std::string description() const override;
    Kind kind;
};

// Reads and changes the custom modes: every change is saved locally first, then queued for the
// server and a debounced sync is asked for while online. Main thread only.
class CustomModeManager {
public:
    static constexpr std::size_t maxModes = 10;
    struct Options {
        std::function<rt::Date()> now;
        std::function<bool()> isConnected;
        std::function<void()> requestSync;  // the scheduler's debounced sync
        rt::MainExecutor* executor = nullptr;
    };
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
    void scheduleSyncIfPossible();

    // The server's list replaces the local copies; modes with a queued change stay as they are.
    void replaceWithServerModes(const std::vector<std::shared_ptr<CustomMode>>& serverModes);
    std::set<rt::Uuid> pendingOperationModeIDs();
    void markSynced(const rt::Uuid& id, std::int64_t version, rt::Date updatedAt);
    // With the server's version when it is known (a change the server refused twice).
    void markError(const rt::Uuid& id, std::optional<std::int64_t> serverVersion = std::nullopt);

    platform::persistence::ModelContext& modelContext() { return context_; }

private:
    void requireQueueRoom(std::size_t needed);
    void enqueue(const std::shared_ptr<PendingCustomModeOperation>& op);
    std::shared_ptr<PendingCustomModeOperation> updateOperation(const CustomMode& mode,
                                                                std::int64_t expectedVersion);

    std::shared_ptr<CustomModeOperationQueue> queue_;
    Options options_;
    rt::Logger logger_;
    platform::persistence::ModelContext context_;
};

}  // namespace velto
