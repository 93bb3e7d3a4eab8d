#pragma once

#include <utility>

#include "runtime/MainExecutor.h"

namespace velto::rt {

// Runs fn on the main thread (directly when there is no main executor, as in tools).
template <class F>
decltype(auto) onMainActor(F&& fn) {
    if (auto* main = MainExecutor::shared()) return main->runSync(std::forward<F>(fn));
    return std::forward<F>(fn)();
}

}  // namespace velto::rt
