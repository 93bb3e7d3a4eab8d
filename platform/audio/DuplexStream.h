#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/audio/AudioError.h"
#include "platform/audio/pulse/PulseConnection.h"

namespace velto::platform::audio {

// One device of the server's default route.
struct RouteDevice {
    std::string name;         // the server's name
    std::string description;  // the human-readable one
    std::string bus;          // "device.bus" ("pci", "usb", "bluetooth"...); empty when unknown
    bool isMonitor = false;   // a source that is the monitor of an output: what it plays
    friend bool operator==(const RouteDevice&, const RouteDevice&) = default;
};
struct DefaultRoute {
    std::optional<RouteDevice> source;  // nothing when the server names no default or it is gone
    std::optional<RouteDevice> sink;
};
// The server's default source and sink. Throws AudioError(serverUnavailable).
DefaultRoute queryDefaultRoute(const PulseServerOptions& server = {});

struct DuplexOptions {
    std::string sourceName;  // empty: the server's default source
    std::string sinkName;    // empty: the server's default sink
    int sampleRate = 48000;
    std::size_t blockFrames = 480;  // 10 ms at 48 kHz
    // How much playback the server holds ahead of the speakers.
    std::size_t playbackBlocks = 3;
};

// A capture stream and a playback stream that run together, mono 32-bit float at one rate,
// in blocks of a fixed size: the pair under a full-duplex conversation. Both handlers run on
// the connection's one audio thread, one at a time, in the order the server asks (so a
// playback block always reaches its handler before the microphone block that can hear it).
// The handlers must be quick; they must not call start or stop.
class DuplexStream {
public:
    // A block of exactly blockFrames microphone samples.
    using CaptureHandler = std::function<void(std::span<const float> block)>;
    // Fills exactly blockFrames samples of playback (they arrive zeroed).
    using RenderHandler = std::function<void(std::span<float> block)>;
    enum class Side { capture, playback };
    // A stream failed or the server went away, with the side whose stream ended first; both
    // streams have stopped (audio thread).
    using ErrorHandler = std::function<void(const AudioError&, Side)>;
    // The playback ran dry (the speakers played silence the render handler never gave) or the
    // capture overran (microphone audio was lost): the delay from a rendered block to the
    // microphone block that hears it has changed (audio thread).
    using DiscontinuityHandler = std::function<void()>;

    explicit DuplexStream(PulseServerOptions server = {});
    // Stops both streams first: no handler runs once it returns.
    ~DuplexStream();
    DuplexStream(const DuplexStream&) = delete;
    DuplexStream& operator=(const DuplexStream&) = delete;

    // Throws AudioError: serverUnavailable, deviceNotFound, streamFailed, invalidArgument.
    void start(const DuplexOptions& options, CaptureHandler onCapture, RenderHandler onRender,
               ErrorHandler onError = {}, DiscontinuityHandler onDiscontinuity = {});
    // No handler runs once it returns. Not from a handler.
    void stop();
    bool isRunning() const;
    // The playback and capture buffering the streams were given, in milliseconds: the delay
    // from a rendered block to the microphone that hears it, roughly.
    int bufferedLatencyMs() const;
    // The server's own latency of both streams, in milliseconds: from a block handed to the
    // playback stream to its sound at the device, plus from a sound at the microphone to its
    // block reaching the capture handler. It follows the devices (a Bluetooth speaker's
    // hundreds of milliseconds included); nothing until the server has reported both. Not
    // from a handler.
    std::optional<int> serverLatencyMs() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velto::platform::audio
