#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"

namespace velto {

// Runs a custom-mode drain 2 s after the last local change, only while online.
class CustomModeSyncScheduler {
public:
    static constexpr double defaultDebounceDelay = 2.0;
    CustomModeSyncScheduler(rt::MainExecutor& executor, std::function<bool()> isConnected,
                            std::function<void()> drain);
    ~CustomModeSyncScheduler();
    void scheduleDebouncedSync(std::optional<double> delay = std::nullopt);

private:
    rt::MainExecutor& executor_;
    std::function<bool()> isConnected_;
    std::function<void()> drain_;
    rt::Logger logger_;
    std::shared_ptr<rt::TimerHandle> debounced_;
};

}  // namespace velto
