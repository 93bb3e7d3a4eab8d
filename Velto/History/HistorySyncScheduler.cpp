/*
 * Decides when the sync service runs, from three triggers: a repeating timer, a timer that each
 * new local change pushes back, and a direct request. Timer callbacks hand their work to the
 * dispatch function, while a direct request runs on the caller's thread. The mutex guards the
 * started flag and both timer handles and is released before a sync begins. Callbacks hold a weak
 * reference to a shared flag, by which they notice that the scheduler is gone.
 */
#include "Velto/History/HistorySyncScheduler.h"

#include "Velto/Audio/AudioSupport.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

namespace velto {

HistorySyncScheduler::HistorySyncScheduler(HistorySyncService& service, Options options)
    : service_(service),
      options_(std::move(options)),
      logger_(applicationLogSubsystem(), "HistorySyncScheduler") {
    if (!options_.clock) options_.clock = rt::ContinuousClock::shared();
}

HistorySyncScheduler::Options HistorySyncScheduler::Options::live() {
    Options o;
    o.clock = rt::ContinuousClock::shared();
    // A run waits on the server and on the main thread: run inline, it held the clock's one
    // timer thread, and with it every timer of the process (time limits, timeouts, delayed
    // main-thread work), for as long. Runs still take turns, as they did there.
    auto turn = std::make_shared<std::mutex>();
    o.dispatch = [turn](std::function<void()> work) {
        rt::Task::detached([turn, work = std::move(work)] {
            std::lock_guard lock(*turn);
            work();
        });
    };
    return o;
}

HistorySyncScheduler& HistorySyncScheduler::shared() {
    // The service is constructed first and therefore destroyed after the scheduler, which keeps a
    // reference to it.
    static HistorySyncScheduler instance(HistorySyncService::shared(), Options::live());
    return instance;
}

// Clears the flag before cancelling, so a timer callback that starts afterwards returns at its
// first check.
HistorySyncScheduler::~HistorySyncScheduler() {
    std::lock_guard lock(mutex_);
    *alive_ = false;
    if (periodicTimer_) periodicTimer_->cancel();
    if (debouncedTimer_) debouncedTimer_->cancel();
}

void HistorySyncScheduler::run(std::function<void()> work) {
    if (options_.dispatch)
        options_.dispatch(std::move(work));
    else
        work();
}

void HistorySyncScheduler::startPeriodicSync(std::optional<double> interval) {
    std::lock_guard lock(mutex_);
    // The flag is never reset, so only the first call's interval counts; a later call with another
    // one changes nothing.
    if (isStarted_) {
        logger_.info("Periodic sync already started");
        return;
    }
    auto seconds = interval.value_or(defaultPeriodicInterval);
    logger_.info("Starting periodic sync with interval: " + rt::text::durationText(seconds));
    isStarted_ = true;
    schedulePeriodic(seconds);
}

// Called with the mutex held.
void HistorySyncScheduler::schedulePeriodic(double interval) {
    std::weak_ptr<bool> alive = alive_;
    periodicTimer_ = options_.clock->schedule(options_.clock->now() + rt::seconds(interval),
                                              [this, alive, interval] {
                                                  // The flag is checked before any member is touched,
                                                  // and again under the mutex, because destruction may
                                                  // have begun in between.
                                                  auto a = alive.lock();
                                                  if (!a || !*a) return;
                                                  {
                                                      std::lock_guard lock(mutex_);
                                                      if (!*a) return;
                                                      // Rearmed before the sync runs, so its length does
                                                      // not shift the rhythm: with 900 s, a run that
                                                      // starts at 900 and takes 40 s is followed by one at
                                                      // about 1800, not 1840.
                                                      schedulePeriodic(interval);
                                                  }
                                                  logger_.info("Periodic sync triggered");
                                                  // Needs no handler for sync failures:
                                                  // performFullSync turns them into an error state.
                                                  run([this] { service_.performFullSync(); });
                                              });
}

void HistorySyncScheduler::scheduleDebouncedSync(std::optional<double> delay) {
    std::lock_guard lock(mutex_);
    // Only the latest deadline survives: with a 2 s delay, changes at 0, 1 and 2.5 s lead to one
    // upload, at 4.5 s.
    if (debouncedTimer_) debouncedTimer_->cancel();
    auto seconds = delay.value_or(defaultDebounceDelay);
    logger_.debug("Scheduling debounced sync in " + rt::text::durationText(seconds));
    std::weak_ptr<bool> alive = alive_;
    debouncedTimer_ =
        options_.clock->schedule(options_.clock->now() + rt::seconds(seconds), [this, alive] {
            auto a = alive.lock();
            if (!a || !*a) return;
            logger_.info("Debounced sync triggered");
            run([this] {
                // Caught inside the work, because with a dispatch function it may run on another
                // task, where a handler around run would not see the exception.
                try {
                    service_.uploadUnsyncedItems();
                } catch (const std::exception& e) {
                    logger_.error("Debounced sync failed: " + rt::describe(e));
                    service_.settleAfterFailedUpload();
                }
            });
        });
}

// Bypasses dispatch, so the caller is held until the sync ends. If another run is in progress, the
// service skips this one.
void HistorySyncScheduler::triggerManualSync() {
    logger_.info("Manual sync triggered");
    service_.performFullSync();
}

}  // namespace velto
