#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Velto/Models/VocabularyEntry.h"
#include "Velto/Services/Modes/QueuedItemManager.h"
#include "Velto/Services/Modes/VocabularyOperationQueue.h"

namespace velto {

// Reads and changes the user's vocabulary: every change is saved locally first, then queued for
// the server and a debounced sync is asked for while online. Main thread only.
class VocabularyManager final
    : public QueuedItemManager<VocabularyEntry, VocabularyOperationQueue> {
public:
    VocabularyManager(const platform::persistence::ModelContainer& container,
                      std::shared_ptr<VocabularyOperationQueue> queue, Options options);

    // Ordered by input as file managers sort; empty when the store fails.
    std::vector<std::shared_ptr<VocabularyEntry>> fetchEntries();
    std::vector<std::shared_ptr<VocabularyEntry>> fetchEnabledEntries();
    std::shared_ptr<VocabularyEntry> fetchEntry(const rt::Uuid& id);

    // Nothing for an empty or duplicate input, a full queue or a failed save (each logged).
    // Throws OperationQueueError when the saved entry's operation cannot be queued.
    std::shared_ptr<VocabularyEntry> addEntry(const std::string& input,
                                              const std::optional<std::string>& replacement);
    // An empty replacement clears it. Throws OperationQueueError when the change cannot be
    // queued (a full queue is refused before anything changes).
    void updateEntry(const std::shared_ptr<VocabularyEntry>& entry,
                     const std::optional<std::string>& input,
                     const std::optional<std::string>& replacement, std::optional<bool> isEnabled);
    void deleteEntry(const std::shared_ptr<VocabularyEntry>& entry);
    void deleteEntries(const std::vector<std::shared_ptr<VocabularyEntry>>& entries);

    // The server's list replaces the local copies; entries with a queued change stay as they are.
    void replaceWithServerEntries(
        const std::vector<std::shared_ptr<VocabularyEntry>>& serverEntries);
    // Any thread: true (and logged as a replacement) when replaceWithServerEntries would change
    // nothing.
    bool serverEntriesChangeNothing(
        const std::vector<std::shared_ptr<VocabularyEntry>>& serverEntries) const;
    // Any thread: replaceWithServerEntries a batch at a time, each run on the main thread by
    // `onMain`; nothing when `goOn` stopped it (QueuedItemManager::replaceWithServerItemsInBatches).
    std::optional<std::size_t> replaceWithServerEntriesInBatches(
        const std::vector<std::shared_ptr<VocabularyEntry>>& serverEntries, const std::set<rt::Uuid>& acknowledged,
        const std::function<void(const std::function<void()>&)>& onMain,
        const std::function<bool()>& goOn);
    std::set<rt::Uuid> pendingOperationEntryIDs() { return queuedItemIDs(); }

    // Pretty-printed JSON array of every entry; nothing when it cannot be written.
    std::optional<std::string> exportEntries();
    // Adds the entries of such a file (inputs verbatim, duplicates too) and queues a create for
    // each; 0 for a file that is not an array of objects. Entries beyond the queue's room are
    // not added. Throws the store's error when the entries cannot be saved (none is kept).
    std::size_t importEntries(const std::string& bytes);
};

}  // namespace velto
