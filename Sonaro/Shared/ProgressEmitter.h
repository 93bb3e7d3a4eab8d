#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/AsyncStream.h"

namespace sonaro {

// Publishes the progress of one long-running job as a stream of fractions from 0 to 1 that
// opens with 0.0 and ends with 1.0 or with the job's error. When a session's stream ends
// (finished, failed or cancelled by its consumer) a fresh session is prepared by itself.
// Operations are serialised; make it with make() (the stream's end reaches it weakly).
class ProgressEmitter : public std::enable_shared_from_this<ProgressEmitter> {
public:
    using Stream = velto::rt::AsyncStream<double>;
    using Continuation = Stream::Continuation;

    static std::shared_ptr<ProgressEmitter> make();

    // The current session's stream, making a session first when there is none.
    Stream ensureSession();
    // Yields the fraction clamped to [0, 1] while a session is active.
    void reportProgress(double fraction);
    // Yields 1.0 and ends the stream; without an active session, makes one.
    void finishSession();
    // Ends the stream with the error.
    void failSession(std::exception_ptr error);
    template <class E>
        requires std::is_base_of_v<std::exception, E>
    void failSession(const E& error) {
        failSession(std::make_exception_ptr(error));
    }
    // Drops the current session (without ending it) and makes a new one.
    void resetSession();

    bool isActive() const;
    std::optional<Continuation> continuation() const;
    bool hasStream() const;

private:
    ProgressEmitter() = default;
    Stream ensureSessionLocked();

    mutable std::mutex mutex_;
    std::optional<Continuation> continuation_;
    std::optional<Stream> streamStorage_;
    bool isActive_ = false;
};

}  // namespace sonaro
