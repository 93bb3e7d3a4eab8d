/*
 * Keeps one progress stream ready at a time. A session starts when the stream and its continuation
 * are stored, and its end triggers a detached task that calls resetSession, which sets up the next
 * one. The public methods take the mutex and the Locked helper expects it to be held, since the
 * mutex is not recursive.
 */
#include "Sonaro/Shared/ProgressEmitter.h"

#include <algorithm>

#include "runtime/Task.h"

namespace sonaro {

// The private constructor is out of reach of make_shared. Ownership by a shared_ptr is needed for
// weak_from_this to give a usable pointer later.
std::shared_ptr<ProgressEmitter> ProgressEmitter::make() { return std::shared_ptr<ProgressEmitter>(new ProgressEmitter()); }

ProgressEmitter::Stream ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    return ensureSessionLocked();
}

ProgressEmitter::Stream ProgressEmitter::ensureSessionLocked() {
    if (streamStorage_) return *streamStorage_;
    auto [stream, continuation] = Stream::makeStream(velto::rt::BufferingPolicy::unbounded());
    streamStorage_ = stream;
    continuation_ = continuation;
    isActive_ = true;
    std::weak_ptr<ProgressEmitter> weak = weak_from_this();
    continuation.onTermination([weak](velto::rt::StreamTermination) {
        // The handler may run on any thread, inside a call of this emitter; the reset runs in
        // a task of its own and only if the emitter still exists.
        velto::rt::Task::detached([weak] {
            if (auto self = weak.lock()) self->resetSession();
        });
    });
    // The stream buffers without bound, so a consumer that starts reading late still gets this
    // opening 0.0.
    continuation.yield(0.0);
    return stream;
}

void ProgressEmitter::reportProgress(double fraction) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !continuation_) return;
    continuation_->yield(std::clamp(fraction, 0.0, 1.0));
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (isActive_) {
        if (continuation_) {
            continuation_->yield(1.0);
            continuation_->finish();
        }
        // The session stays marked active here; the state is replaced later by the reset that the
        // end of the stream triggers.
        return;
    }
    ensureSessionLocked();
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (continuation_) continuation_->finish(error);
}

void ProgressEmitter::resetSession() {
    std::lock_guard lock(mutex_);
    // The old session's end must not reset the new one later.
    if (continuation_) continuation_->onTermination(nullptr);
    continuation_.reset();
    // Must be emptied before the call below, which would otherwise return the old stream.
    streamStorage_.reset();
    isActive_ = false;
    ensureSessionLocked();
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(mutex_);
    return isActive_;
}

std::optional<ProgressEmitter::Continuation> ProgressEmitter::continuation() const {
    std::lock_guard lock(mutex_);
    return continuation_;
}

bool ProgressEmitter::hasStream() const {
    std::lock_guard lock(mutex_);
    return streamStorage_.has_value();
}

}  // namespace sonaro
