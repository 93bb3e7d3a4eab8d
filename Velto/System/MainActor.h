#pragma once

#include <utility>

#include "runtime/MainExecutor.h"

namespace velto {

// Runs fn on the main thread (directly when there is no main executor, as in tools).
template <class F>
decltype(auto) onMainActor(F&& fn) {
    if (auto* main = rt::MainExecutor::shared()) return main->runSync(std::forward<F>(fn));
    return std::forward<F>(fn)();
}

}  // namespace velto
