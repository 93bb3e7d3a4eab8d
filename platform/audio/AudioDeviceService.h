#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/PcmBuffer.h"
#include "platform/audio/pulse/PulseConnection.h"
#include "runtime/Subscription.h"

namespace velto::rt {
class MainExecutor;
}

namespace velto::platform::audio {

// The id of a device, derived from its sound-server name (32-bit FNV-1a, never 0): the same
// microphone keeps its id across restarts of the sound server and of the application, unlike
// the server's own object indexes.
std::uint32_t stableDeviceId(std::string_view serverName);

// A capture device (a PulseAudio source that is not the monitor of an output).
struct InputDevice {
    std::uint32_t id = 0;
    std::string name;        // the human-readable description
    std::string sourceName;  // the server's name, for capture
    bool isDefault = false;  // the server's default source when the list was read
    AudioFormat nativeFormat;

    friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// A playback device (a PulseAudio sink).
struct OutputDevice {
    std::uint32_t id = 0;
    std::string name;
    std::string sinkName;
    bool isDefault = false;
    bool isRunning = false;  // some stream is playing to it

    friend bool operator==(const OutputDevice&, const OutputDevice&) = default;
};

struct AudioDeviceEvent {
    enum class Kind {
        inputAdded,           // deviceId and sourceName of the new input
        inputRemoved,         // deviceId and sourceName of the input that went away
        defaultInputChanged,  // the new default source
        serverLost,           // the sound server went away; lists are empty until it is back
        serverReconnected,    // the sound server is back; read the lists again
    };
    Kind kind;
    std::uint32_t deviceId = 0;
    std::string sourceName;

    friend bool operator==(const AudioDeviceEvent&, const AudioDeviceEvent&) = default;
};

// Lists and watches the sound server's devices. The queries block the calling thread for one
// round trip to the server (bounded by the server options' timeout) and throw
// AudioError(serverUnavailable) without a server; call them off the main thread where that
// matters. Thread-safe.
class AudioDeviceService {
public:
    // `executor` receives the change events (the process's shared main executor when null); its
    // clock paces reconnection attempts after the server went away.
    explicit AudioDeviceService(PulseServerOptions server = {}, rt::MainExecutor* executor = nullptr);
    ~AudioDeviceService();
    AudioDeviceService(const AudioDeviceService&) = delete;
    AudioDeviceService& operator=(const AudioDeviceService&) = delete;

    // In the server's order; monitors of outputs are left out.
    std::vector<InputDevice> inputDevices();
    std::optional<InputDevice> inputDevice(std::uint32_t id);
    std::optional<InputDevice> defaultInputDevice();
    // Makes the input the server's default. Throws AudioError(deviceNotFound) for an unknown id.
    void setDefaultInputDevice(std::uint32_t id);

    std::vector<OutputDevice> outputDevices();
    std::optional<OutputDevice> defaultOutputDevice();
    // Whether the default output is playing a stream.
    bool isOutputRunning();
    // Whether any output is playing a stream.
    bool isAnyOutputRunning();

    // Delivers input additions and removals, default-input changes and the server's loss and
    // return on the main executor until the subscription ends. After a loss, reconnection is
    // tried every second (of the executor's clock) while someone observes.
    rt::Subscription observe(std::function<void(const AudioDeviceEvent&)> onEvent);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velto::platform::audio
