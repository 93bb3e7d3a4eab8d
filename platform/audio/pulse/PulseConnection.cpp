/*
 * Keeps one PulseAudio context on a threaded main loop and turns libpulse's asynchronous callbacks
 * into calls that block with a timeout. ensureConnected starts an attempt and sleeps in wait;
 * onState runs on the loop thread, tells the listener and signals, which makes wait test its
 * condition again. await does the same for a single operation. The context, the listener and
 * wasReady_ are shared between the threads under the loop's lock, so a caller takes a Lock before
 * it connects, waits or disconnects.
 */
#include "platform/audio/pulse/PulseConnection.h"

#include <pulse/pulseaudio.h>

#include <stdexcept>

namespace velto::platform::audio::pulse {

PulseConnection::PulseConnection(PulseServerOptions options) : options_(std::move(options)) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw std::bad_alloc();
    // The destructor does not run when a constructor throws, so the loop is freed here.
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        throw AudioError(AudioError::Kind::serverUnavailable, "", "cannot start the audio thread");
    }
}

PulseConnection::~PulseConnection() {
    {
        // The lock must be released before the loop is stopped: stopping joins the loop's thread,
        // which needs the lock to finish.
        Lock lock(*this);
        listener_ = nullptr;
        dropContext();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

// libpulse forbids taking the loop's lock on its own thread, so taken_ records whether the
// destructor has anything to release.
PulseConnection::Lock::Lock(PulseConnection& c) : c_(c), taken_(!c.inLoopThread()) {
    if (taken_) pa_threaded_mainloop_lock(c_.loop_);
}
PulseConnection::Lock::~Lock() {
    if (taken_) pa_threaded_mainloop_unlock(c_.loop_);
}

void PulseConnection::setListener(Listener listener) {
    Lock lock(*this);
    listener_ = std::move(listener);
}

bool PulseConnection::inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

void PulseConnection::signal() { pa_threaded_mainloop_signal(loop_, 0); }

bool PulseConnection::isReady() const {
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string PulseConnection::lastError() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "not connected";
}

void PulseConnection::throwServerError(const std::string& what) const {
    throw AudioError(AudioError::Kind::serverUnavailable, "", what + ": " + lastError());
}

void PulseConnection::disconnect() { dropContext(); }

void PulseConnection::dropContext() {
    if (!context_) return;
    // Callbacks go first because disconnecting moves the context to TERMINATED, which would
    // otherwise reach onState and tell the listener of a lost connection.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    wasReady_ = false;
}

void PulseConnection::onState(pa_context* c, void* self) {
    auto* conn = static_cast<PulseConnection*>(self);
    if (c != conn->context_) return;
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            conn->wasReady_ = true;
            if (conn->listener_) conn->listener_(Event::ready);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            // READY followed by FAILED gives lost; FAILED during the first handshake gives failed.
            // The flag is cleared so that the next attempt starts afresh.
            bool lost = conn->wasReady_;
            conn->wasReady_ = false;
            if (conn->listener_) conn->listener_(lost ? Event::lost : Event::failed);
            break;
        }
        default:
            break;
    }
    conn->signal();
}

void PulseConnection::startConnecting() {
    if (context_) {
        auto state = pa_context_get_state(context_);
        // A failed or terminated context cannot be connected again, so it is replaced by a new
        // one.
        if (PA_CONTEXT_IS_GOOD(state)) return;  // ready, or an attempt under way
        dropContext();
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options_.applicationName.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "velto");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_),
                                            options_.applicationName.c_str(), props);
    pa_proplist_free(props);
    if (!context_) throw std::bad_alloc();
    // Set before connecting so that no state change is missed.
    pa_context_set_state_callback(context_, &PulseConnection::onState, this);
    const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // Reported through the state callback as well; nothing more to do here.
    }
}

void PulseConnection::ensureConnected() {
    if (inLoopThread()) throw std::logic_error("PulseConnection::ensureConnected on the audio thread");
    if (isReady()) return;
    startConnecting();
    wait([this] {
        auto state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!isReady()) {
        // Read before dropContext, since the text comes from the context. A state that is still
        // good means the wait ended on its deadline, and the context holds no error worth showing.
        std::string error = lastError();
        auto state = pa_context_get_state(context_);
        if (PA_CONTEXT_IS_GOOD(state)) error = "timed out";
        dropContext();
        throw AudioError(AudioError::Kind::serverUnavailable, "", error);
    }
}

namespace {
// Lives on wait's stack; wait frees the timer before returning, so the callback cannot reach it
// later.
struct Deadline {
    PulseConnection* conn;
    bool passed = false;
};
void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* d = static_cast<Deadline*>(userdata);
    d->passed = true;
    d->conn->signal();
}
}  // namespace

bool PulseConnection::wait(const std::function<bool()>& done) {
    // Tested before the thread check, so a condition that already holds returns true even on the
    // loop's thread.
    if (done()) return true;
    if (inLoopThread()) throw std::logic_error("PulseConnection::wait on the audio thread");
    Deadline deadline{this};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    struct timeval tv;
    pa_gettimeofday(&tv);
    // Milliseconds become microseconds: the default 5000 gives 5,000,000.
    pa_timeval_add(&tv, static_cast<pa_usec_t>(options_.timeout.count()) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &tv, &onDeadline, &deadline);
    while (!done() && !deadline.passed) {
        if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
        // Releases the lock while asleep and takes it again on waking. A signal may be meant for
        // something else, so the loop tests everything again.
        pa_threaded_mainloop_wait(loop_);
    }
    api->time_free(timer);
    // Asked once more, so a condition met just as the deadline passed still counts as success.
    return done();
}

// Takes over the caller's reference. libpulse returns null when it could not issue a request,
// which counts as failure.
bool PulseConnection::await(pa_operation* op) {
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* self) { static_cast<PulseConnection*>(self)->signal(); }, this);
    bool ok = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ok) pa_operation_cancel(op);
    // A cancelled operation also stops running and so ends the wait, but only DONE is a success.
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return ok && done;
}

}  // namespace velto::platform::audio::pulse
