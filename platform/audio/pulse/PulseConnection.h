#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "platform/audio/AudioError.h"

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

namespace velto::platform::audio {

// Which PulseAudio server to talk to.
struct PulseServerOptions {
    // A server string ("unix:/run/user/1000/pulse/native"); empty uses PULSE_SERVER or
    // libpulse's default. The server is never spawned on demand.
    std::string server;
    std::string applicationName = "Velto";
    // How long a connection attempt or a request may take before it counts as failed.
    std::chrono::milliseconds timeout{5000};
};

namespace pulse {

// One libpulse context on its own threaded main loop. Every callback of the context and of its
// streams runs on the loop's thread with the loop locked. Public calls lock the loop
// themselves; the blocking ones must not be made from the loop's thread.
class PulseConnection {
public:
    enum class Event {
        ready,   // a connection (first or renewed) is ready
        failed,  // a connection attempt failed
        lost,    // a ready connection broke (the server went away)
    };
    // Called on the loop thread, with the loop locked.
    using Listener = std::function<void(Event)>;

    explicit PulseConnection(PulseServerOptions options = {});
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // RAII lock of the main loop. On the loop's own thread (inside a callback) the loop is
    // already locked and nothing is taken.
    class Lock {
    public:
        explicit Lock(PulseConnection& c);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PulseConnection& c_;
        bool taken_;
    };

    const PulseServerOptions& options() const { return options_; }
    void setListener(Listener listener);

    // With the loop locked: connects when there is no ready context (again after a lost
    // connection) and waits for the result. Throws AudioError(serverUnavailable).
    void ensureConnected();
    // With the loop locked: starts a connection attempt without waiting (no-op while one is
    // under way or the context is ready).
    void startConnecting();
    bool isReady() const;
    // With the loop locked: closes the context; no callback of it runs afterwards.
    void disconnect();
    pa_context* context() const { return context_; }
    pa_threaded_mainloop* mainloop() const { return loop_; }
    bool inLoopThread() const;

    // With the loop locked: waits until `done()` holds, the timeout passes or the connection
    // breaks. Returns whether `done()` holds.
    bool wait(const std::function<bool()>& done);
    // With the loop locked: waits for an operation to complete; unrefs it. False on timeout or
    // a broken connection (the operation is cancelled then).
    bool await(pa_operation* op);
    // Wakes the waiters (call from callbacks).
    void signal();
    // Throws serverUnavailable with the context's last error.
    [[noreturn]] void throwServerError(const std::string& what) const;
    std::string lastError() const;

private:
    static void onState(pa_context* c, void* self);
    void dropContext();

    PulseServerOptions options_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool wasReady_ = false;
    Listener listener_;
};

}  // namespace pulse
}  // namespace velto::platform::audio
