/*
 * Holds a callback in a move-only owner and runs it at most once, when the owner is cancelled,
 * destroyed or assigned over.
 */
#pragma once

#include <functional>
#include <utility>

namespace velto::rt {

// Ends an observation when destroyed (or when cancel() is called).
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    // A plain move could leave a callable behind; the exchange makes the source empty.
    Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            cancel();
            cancel_ = std::exchange(o.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        // Emptied first, so a callback that re-enters cancel() finds nothing.
        if (auto c = std::exchange(cancel_, nullptr)) c();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

}  // namespace velto::rt
