#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"

namespace velto {

// When the vocabulary is synchronised: every 900 s once started, 2 s after the last local
// change, or now. Each trigger runs one drain; overlapping drains are the service's concern.
// Main thread only; delays run on the executor's clock.
class VocabularySyncScheduler {
public:
    static constexpr double defaultPeriodicInterval = 900.0;
    static constexpr double defaultDebounceDelay = 2.0;

    // `drain` runs one pass of the vocabulary sync service.
    VocabularySyncScheduler(rt::MainExecutor& executor, std::function<void()> drain);
    ~VocabularySyncScheduler();

    // Later calls are ignored; the first run comes one interval after the start.
    void startPeriodicSync(std::optional<double> interval = std::nullopt);
    // Re-arms the debounced run: of a burst of calls only the last leads to a drain.
    void scheduleDebouncedSync(std::optional<double> delay = std::nullopt);
    void triggerManualSync();
    bool isStarted() const { return isStarted_; }

private:
    void runSync(const char* reason);

    rt::MainExecutor& executor_;
    std::function<void()> drain_;
    rt::Logger logger_;
    std::shared_ptr<rt::TimerHandle> periodicTimer_;
    std::shared_ptr<rt::TimerHandle> debounced_;
    bool isStarted_ = false;
};

}  // namespace velto
