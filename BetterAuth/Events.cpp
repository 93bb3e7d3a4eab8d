/*
 * Delivers account signals to their subscribers through one process-wide bus. Emitting,
 * subscribing and unsubscribing share a listener map whose entries are read and changed only under
 * the mutex, while handlers run outside it in detached tasks.
 */
#include "BetterAuth/Events.h"

#include <algorithm>

#include "runtime/Task.h"

namespace betterauth {

const MiddlewareAction MiddlewareAction::signInEmail{"signIn.email"};
const MiddlewareAction MiddlewareAction::signInUsername{"signIn.username"};

SignalBus& SignalBus::shared() {
    static SignalBus* bus = new SignalBus();  // lives to the end of the process
    return *bus;
}

void SignalBus::emit(Signal signal) {
    std::vector<std::shared_ptr<Handler>> handlers;
    {
        // Handlers are copied out so the lock is not held while tasks start. The shared pointer
        // keeps a handler alive if its subscription ends meanwhile, so a late call is still
        // possible.
        std::lock_guard lock(mutex_);
        for (const auto& [id, listener] : *listeners_)
            if (std::find(listener.signals.begin(), listener.signals.end(), signal) !=
                listener.signals.end())
                handlers.push_back(listener.handler);
    }
    for (auto& handler : handlers)
        velto::rt::Task::detached([handler, signal] { (*handler)(signal); });
}

velto::rt::Subscription SignalBus::listen(std::vector<Signal> signals, Handler handler) {
    std::lock_guard lock(mutex_);
    auto id = nextId_++;
    (*listeners_)[id] = Listener{std::move(signals), std::make_shared<Handler>(std::move(handler))};
    // Held weakly, so ending a subscription after the map is gone does nothing.
    std::weak_ptr<std::map<std::uint64_t, Listener>> weak = listeners_;
    return velto::rt::Subscription([this, weak, id] {
        if (auto map = weak.lock()) {
            std::lock_guard lock(mutex_);
            map->erase(id);
        }
    });
}

}  // namespace betterauth
