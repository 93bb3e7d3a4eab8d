#pragma once

#include "Velto/Models/PendingVocabularyOperation.h"
#include "Velto/Services/Modes/OperationQueueError.h"
#include "Velto/Services/Modes/PendingOperationQueue.h"
#include "runtime/PreferenceStore.h"

namespace velto {

// The vocabulary changes the server has not accepted yet, at most 100 of them. Creating it moves
// an older queue kept in the user defaults into the store, once.
class VocabularyOperationQueue final
    : public PendingOperationQueue<PendingVocabularyOperation, VocabularyQueueError> {
public:
    static constexpr std::size_t maxOperations = 100;
    static constexpr std::string_view legacyPersistenceKey = "VocabularyOperationQueue.operations";

    // `defaults` holds the older queue (none: no migration); `now` stamps migrated records.
    VocabularyOperationQueue(const platform::persistence::ModelContainer& container,
                             rt::PreferenceStore* defaults, rt::Date now,
                             rt::MainExecutor* executor = nullptr, AccountSource account = {});

private:
    void migrateLegacyQueue(rt::PreferenceStore& defaults, rt::Date now);
    rt::Logger logger_;
};

}  // namespace velto
