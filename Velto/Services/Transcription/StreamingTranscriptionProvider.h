#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/audio/PcmBuffer.h"
#include "runtime/Subscription.h"

namespace velto {

// A live streaming engine (the server's session or the on-device recogniser) as the
// transcription client drives it: start() once, processAudio() for every captured buffer in
// capture order (also while start() still runs), then stop(); reset() abandons the session at
// any time. start() and stop() block and belong on tasks.
class StreamingTranscriptionProvider {
public:
    virtual ~StreamingTranscriptionProvider() = default;

    // The final text was rewritten by the server.
    virtual bool wasEdited() const = 0;
    // Each calls the observer with the current value at once and after every later assignment
    // (equal values included), until the subscription ends.
    virtual rt::Subscription observePartialTranscript(
        std::function<void(const std::string&)> observer) = 0;
    virtual rt::Subscription observeEouDetected(std::function<void(bool)> observer) = 0;

    virtual void start() = 0;
    virtual void processAudio(std::shared_ptr<const platform::audio::PcmBuffer> buffer) = 0;
    // The session's final text.
    virtual std::string stop() = 0;
    virtual void reset() = 0;
};

}  // namespace velto
