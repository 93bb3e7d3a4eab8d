/*
 * Runs closures on the creating thread by posting them as queued calls to a private QObject, which
 * lives on that thread. The count of closures not yet started, together with the runtime's
 * activity generation, lets settle() alternate between draining the queue and sleeping until
 * something changes. Once the destructor takes the receiver away, later posts are dropped.
 */
#include "Velto/App/QtMainExecutor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <exception>

#include "runtime/Activity.h"
#include "runtime/Error.h"
#include "runtime/Issue.h"

namespace velto {

QtMainExecutor::QtMainExecutor(std::shared_ptr<rt::Clock> clock)
    : rt::MainExecutor(std::move(clock)),
      mainThread_(std::this_thread::get_id()),
      receiver_(std::make_unique<QObject>()) {
    if (auto* test = dynamic_cast<rt::TestClock*>(clockPtr().get()))
        test->setSettle([this] { settle(); });
}

QtMainExecutor::~QtMainExecutor() {
    // Timers that fire from now on, and other threads, post nowhere; closures still queued are
    // discarded with the receiver.
    withdraw();
    // The hook captures this executor, and the clock is shared and may outlive it.
    if (auto* test = dynamic_cast<rt::TestClock*>(clockPtr().get())) test->setSettle({});
    // Declared outside the locked block so the receiver dies after the mutex is released:
    // discarding queued closures destroys their captures, and one that posts from its destructor
    // would otherwise lock the mutex again.
    std::unique_ptr<QObject> receiver;
    {
        std::lock_guard lock(mutex_);
        receiver = std::move(receiver_);
    }
}

void QtMainExecutor::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (!receiver_) return;
        ++pending_;
        // Posted events of one receiver are delivered in the order they were posted, whatever
        // thread posted them.
        QMetaObject::invokeMethod(
            receiver_.get(),
            [this, fn = std::move(fn)] {
                // Counted down before the closure runs, so a settle() called from inside it does
                // not wait for that closure itself.
                --pending_;
                // An exception must not unwind through Qt's event dispatch.
                try {
                    fn();
                } catch (const std::exception& e) {
                    rt::reportIssue("A main executor closure threw: " + rt::describe(e));
                } catch (...) {
                    rt::reportIssue("A main executor closure threw an unknown exception");
                }
            },
            Qt::QueuedConnection);
    }
    rt::detail::Activity::notifyChange();
}

bool QtMainExecutor::settle(std::chrono::milliseconds timeout) {
    if (!isMainThread()) return rt::waitForTasksToRest(timeout);
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        // Read before draining, so a change made during the drain is not slept through.
        const auto generation = rt::detail::Activity::generation();
        QCoreApplication::sendPostedEvents(receiver_.get(), QEvent::MetaCall);
        if (pending_.load() == 0 && rt::detail::Activity::active() <= 0) return true;
        const auto now = steady_clock::now();
        if (now >= deadline) return false;
        // Closures arrived since the drain: run them instead of sleeping.
        if (pending_.load() > 0) continue;
        // The cast drops fractions, so 0.4 ms left becomes 0; the added millisecond keeps the wait
        // from being zero.
        rt::detail::Activity::waitForChange(
            generation, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                            std::chrono::milliseconds(1));
    }
}

}  // namespace velto
