#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/AudioError.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/audio/pulse/PulseConnection.h"

namespace velto::rt {
class MainExecutor;
}

namespace velto::platform::audio {

struct CaptureOptions {
    // The source to record (a name from InputDevice::sourceName); empty records the server's
    // default source and follows the default when it changes. A named source is never
    // swapped for another: when it goes away, the stream ends with deviceRemoved.
    std::string sourceName;
    std::size_t framesPerBuffer = 1024;
};

// Records one source at its native rate and channel count as 32-bit float and hands the audio
// over in planar buffers of exactly `framesPerBuffer` frames, on the capture thread (the
// stream's own audio thread), in capture order. A last partial buffer at stop is dropped.
//
// The buffer handed to the handler is reused for the next one: copy it (PcmBuffer's copy is
// deep) to keep it. The handler may change the samples in place. Errors that end a running
// stream are delivered on the main executor. start/stop/restart are for one thread at a time.
class CaptureStream {
public:
    using BufferHandler = std::function<void(PcmBuffer&)>;
    using ErrorHandler = std::function<void(const AudioError&)>;

    // `executor` receives the errors (the process's shared main executor when null).
    explicit CaptureStream(PulseServerOptions server = {}, rt::MainExecutor* executor = nullptr);
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Takes effect from the next buffer. Once it returns (called on another thread), the
    // previous handler is not running and is never called again. May be called from inside
    // the handler.
    void setBufferHandler(BufferHandler handler);
    void setErrorHandler(ErrorHandler handler);

    // Connects to the sound server ahead of a start, so the start only opens the stream.
    // Throws AudioError(serverUnavailable).
    void prepare();
    // Opens the stream and starts delivering; returns the stream's format (the source's
    // native rate and channel count). A running stream is stopped first. Throws AudioError:
    // serverUnavailable, deviceNotFound, streamFailed, invalidArgument (framesPerBuffer 0).
    AudioFormat start(const CaptureOptions& options = {});
    // Ends the stream. When called on another thread than the capture thread, no buffer
    // handler runs any more once it returns. Does nothing when not running.
    void stop();
    // stop() then start() with the options of the last start.
    AudioFormat restart();

    bool isRunning() const;
    // The format of the running stream.
    std::optional<AudioFormat> format() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velto::platform::audio
