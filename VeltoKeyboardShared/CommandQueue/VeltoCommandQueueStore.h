#pragma once

#include <memory>
#include <vector>

#include "VeltoKeyboardShared/AppGroup/VeltoAppGroup.h"
#include "VeltoKeyboardShared/CommandQueue/VeltoKeyboardCommand.h"
#include "runtime/PreferenceStore.h"

namespace velto::keyboard {

// The keyboard command queue, kept in the shared suite under "velto.keyboard.command_queue" as
// the UTF-8 bytes of a compact JSON array, oldest first. Each operation that reads, changes and
// writes the queue does so in one transaction of the suite, so a drain in one process cannot
// lose a command the other enqueues meanwhile. Nothing is thrown.
struct VeltoCommandQueueStore {
    std::shared_ptr<rt::PreferenceStore> defaults;

    explicit VeltoCommandQueueStore(std::shared_ptr<rt::PreferenceStore> suite = VeltoAppGroup::makeDefaults())
        : defaults(std::move(suite)) {}

    // The stored queue; empty when absent, or when unreadable (then the key is removed).
    std::vector<VeltoKeyboardCommand> load() const;
    // Drops a duplicate id, replaces the newest queued command of the same group, appends, and
    // keeps the newest 20.
    void enqueue(const VeltoKeyboardCommand& command) const;
    // Replaces the stored queue; on an encoding failure the previous value stays.
    void save(const std::vector<VeltoKeyboardCommand>& commands) const;
    // The stored queue, removed from the suite so each command is handed out once.
    std::vector<VeltoKeyboardCommand> drainAll() const;
};

}  // namespace velto::keyboard
