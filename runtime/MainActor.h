#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/MainExecutor.h"

namespace velto::rt {

// Runs fn on the shared main executor's thread (directly when there is none, as in tools), safe
// from any thread while that executor is destroyed; a call it drops unrun as it goes throws a
// CancellationError.
template <class F>
auto onMainActor(F&& fn) -> std::invoke_result_t<F> {
    if (MainExecutor::onSharedMainThread()) return std::forward<F>(fn)();
    auto call = std::make_shared<detail::MainCall<std::invoke_result_t<F>>>();
    if (!MainExecutor::postToShared(call->closure(fn))) return std::forward<F>(fn)();
    return call->result();
}

}  // namespace velto::rt
