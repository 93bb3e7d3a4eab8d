#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Velto/History/HistorySyncService.h"
#include "runtime/Clock.h"

namespace velto {

// When the history sync runs: a full sync every 900 s once started, an upload 2 s after the
// last local change (each change moves the deadline), and a full sync on request. Timers run
// on the given clock; a run goes through `dispatch` (inline when null).
class HistorySyncScheduler {
public:
    static constexpr double defaultPeriodicInterval = 900;
    static constexpr double defaultDebounceDelay = 2;

    struct Options {
        std::shared_ptr<rt::Clock> clock;  // continuous when null
        std::function<void(std::function<void()>)> dispatch;
        // The application's: the continuous clock, and each run on a task of its own, one
        // at a time.
        static Options live();
    };
    HistorySyncScheduler(HistorySyncService& service, Options options = {});
    // The process-wide scheduler on HistorySyncService::shared(), made on first use.
    static HistorySyncScheduler& shared();
    ~HistorySyncScheduler();

    // Starts the repeating full sync once; the first run comes one interval later.
    void startPeriodicSync(std::optional<double> interval = std::nullopt);
    void scheduleDebouncedSync(std::optional<double> delay = std::nullopt);
    void triggerManualSync();

private:
    void schedulePeriodic(double interval);
    void run(std::function<void()> work);

    HistorySyncService& service_;
    Options options_;
    rt::Logger logger_;
    std::mutex mutex_;
    bool isStarted_ = false;
    std::shared_ptr<rt::TimerHandle> periodicTimer_;
    std::shared_ptr<rt::TimerHandle> debouncedTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velto
