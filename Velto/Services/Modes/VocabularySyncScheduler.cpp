/*
 * Funnels timed and manual triggers into one drain callback. The repeating timer and the debounced
 * run each keep their own handle and end in runSync, while a manual trigger calls the callback
 * directly. They are independent: a manual run cancels neither timer, so a debounced run already
 * armed still follows it.
 */
#include "Velto/Services/Modes/VocabularySyncScheduler.h"

#include <chrono>

#include "platform/defaults/UserDefaults.h"
#include "runtime/Text.h"

namespace velto {

namespace {
rt::Duration seconds(double s) {
    return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(s));
}
}  // namespace

VocabularySyncScheduler::VocabularySyncScheduler(rt::MainExecutor& executor,
                                                 std::function<void()> drain)
    : executor_(executor),
      drain_(std::move(drain)),
      logger_(platform::UserDefaults::standardDomain(), "VocabularySyncScheduler") {}

// Both callbacks hold a bare this, so neither timer may outlive the scheduler.
VocabularySyncScheduler::~VocabularySyncScheduler() {
    if (periodicTimer_) periodicTimer_->cancel();
    if (debounced_) debounced_->cancel();
}

void VocabularySyncScheduler::startPeriodicSync(std::optional<double> interval) {
    if (isStarted_) {
        logger_.info("Periodic vocabulary sync already started");
        return;
    }
    const double every = interval.value_or(defaultPeriodicInterval);
    logger_.info("Starting periodic vocabulary sync with interval: " +
                 rt::text::durationText(every));
    isStarted_ = true;
    periodicTimer_ = executor_.scheduleRepeating(
        seconds(every), [this] { runSync("Periodic vocabulary sync triggered"); });
}

void VocabularySyncScheduler::scheduleDebouncedSync(std::optional<double> delay) {
    // With the default delay, calls at 0, 1 and 1.5 s cancel the first two runs and drain once, at
    // 3.5 s.
    if (debounced_) debounced_->cancel();
    const double after = delay.value_or(defaultDebounceDelay);
    logger_.debug("Scheduling debounced vocabulary sync in " + rt::text::durationText(after));
    debounced_ = executor_.postAfter(seconds(after),
                                     [this] { runSync("Debounced vocabulary sync triggered"); });
}

void VocabularySyncScheduler::triggerManualSync() {
    logger_.info("Manual vocabulary sync triggered");
    // An empty callback is allowed: the trigger is then just logged.
    if (drain_) drain_();
}

void VocabularySyncScheduler::runSync(const char* reason) {
    logger_.info(reason);
    if (drain_) drain_();
}

}  // namespace velto
