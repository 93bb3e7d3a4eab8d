#include "runtime/Task.h"

#include <thread>

namespace velto::rt {
namespace detail {

TaskLocals& currentLocals() {
    thread_local TaskLocals locals;
    return locals;
}

void startThread(TaskLocals locals, std::function<void()> body) {
    Activity::taskStarted();
    std::thread([locals = std::move(locals), body = std::move(body)]() mutable {
        Activity::setCurrentThreadCounted(true);
        currentLocals() = std::move(locals);
        body();
        body = nullptr;  // release captures before the task counts as ended
        currentLocals() = TaskLocals{};
        Activity::setCurrentThreadCounted(false);
        Activity::taskEnded();
    }).detach();
}

}  // namespace detail

bool Task::isCancelled() {
    auto& c = detail::currentLocals().cancel;
    return c && c->isCancelled();
}

void Task::checkCancellation() {
    if (isCancelled()) throw CancellationError();
}

std::shared_ptr<CancelState> Task::currentCancelState() { return detail::currentLocals().cancel; }

}  // namespace velto::rt
