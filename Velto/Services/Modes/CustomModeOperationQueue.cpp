/*
 * Sets up the generic pending-operation queue for custom modes with its limit of 50, the standard
 * defaults domain, its text labels and a lookup by mode id.
 */
#include "Velto/Services/Modes/CustomModeOperationQueue.h"

#include "platform/defaults/UserDefaults.h"

namespace velto {

CustomModeOperationQueue::CustomModeOperationQueue(
    const platform::persistence::ModelContainer& container, rt::MainExecutor* executor,
    AccountSource account)
    : PendingOperationQueue(container,
                            Config{maxOperations, platform::UserDefaults::standardDomain(),
                                   "CustomModeOperationQueue", "mode ",
                                   [](const rt::Uuid& id) {
                                       // Matches on the mode's id, not the operation's own, so it
                                       // finds what is queued for that mode.
                                       return Predicate::equal(
                                           PendingCustomModeOperation::Keys::modeId, id);
                                   }},
                            executor, std::move(account)) {}

}  // namespace velto
