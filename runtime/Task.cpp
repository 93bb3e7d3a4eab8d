#include "runtime/Task.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velto::rt {
namespace detail {

TaskLocals& currentLocals() {
    thread_local TaskLocals locals;
    return locals;
}

namespace {

// Threads that finished a task wait a while for the next one before they end: starting a task
// mostly hands it to a thread that exists instead of making one (which costs more than many a
// short effect). A task that finds no idle thread gets a new one, so a task that blocks never
// holds up another.
class Workers {
public:
    void run(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (idle_ > 0) {
                --idle_;
                jobs_.push_back(std::move(job));
                wake_.notify_one();
                return;
            }
        }
        std::thread([this, job = std::move(job)]() mutable { serve(std::move(job)); }).detach();
    }

private:
    static constexpr auto idleTime = std::chrono::seconds(10);

    void serve(std::function<void()> job) {
        for (;;) {
            job();
            job = nullptr;
            std::unique_lock lock(mutex_);
            ++idle_;
            // A job is queued only for a thread counted idle, so one that is waiting when the
            // time ends still takes it.
            if (!wake_.wait_for(lock, idleTime, [&] { return !jobs_.empty(); })) {
                --idle_;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
};

Workers& workers() {
    static auto* w = new Workers();  // never destroyed: its threads may outlive static destruction
    return *w;
}

}  // namespace

void startThread(TaskLocals locals, std::function<void()> body) {
    Activity::taskStarted();
    workers().run([locals = std::move(locals), body = std::move(body)]() mutable {
        Activity::setCurrentThreadCounted(true);
        currentLocals() = std::move(locals);
        body();
        body = nullptr;  // release captures before the task counts as ended
        currentLocals() = TaskLocals{};
        Activity::setCurrentThreadCounted(false);
        Activity::taskEnded();
    });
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
