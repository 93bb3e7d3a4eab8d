/*
 * Turns a burst of sync requests into one drain: each request cancels the timer before it and
 * starts a new one, and the connection is checked only when the timer fires.
 */
#include "Velto/Services/Modes/CustomModeSyncScheduler.h"

#include <chrono>

#include "platform/defaults/UserDefaults.h"

namespace velto {

CustomModeSyncScheduler::CustomModeSyncScheduler(rt::MainExecutor& executor,
                                                 std::function<bool()> isConnected,
                                                 std::function<void()> drain)
    : executor_(executor),
      isConnected_(std::move(isConnected)),
      drain_(std::move(drain)),
      logger_(platform::UserDefaults::standardDomain(), "CustomModeSyncScheduler") {}

CustomModeSyncScheduler::~CustomModeSyncScheduler() {
    // The timer's callback holds a bare this, so it must not run once this object is gone.
    if (debounced_) debounced_->cancel();
}

void CustomModeSyncScheduler::scheduleDebouncedSync(std::optional<double> delay) {
    // With the default 2 s delay, requests at 0 s and 1.5 s give one run, at 3.5 s.
    if (debounced_) debounced_->cancel();
    const auto after = std::chrono::duration_cast<rt::Duration>(
        std::chrono::duration<double>(delay.value_or(defaultDebounceDelay)));
    debounced_ = executor_.postAfter(after, [this] {
        // When offline the run is dropped, not postponed; nothing here starts the timer again.
        if (!isConnected_ || !isConnected_()) return;
        logger_.debug("Running debounced custom mode sync");
        if (drain_) drain_();
    });
}

}  // namespace velto
