#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Audio/AudioEngine.h"
#include "Velto/Audio/NotificationCenter.h"
#include "Velto/Audio/Published.h"
#include "platform/audio/AudioDeviceService.h"
#include "runtime/KindError.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"
#include "runtime/PreferenceStore.h"

namespace velto {

// One input device. Its id is the audio layer's stable id: the same microphone keeps it across
// launches and restarts of the sound server.
struct AudioDevice {
    std::uint32_t id = 0;
    std::string name;
    bool isDefault = false;

    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

struct AudioDeviceErrorCases;
using AudioDeviceError = rt::KindError<AudioDeviceErrorCases>;
struct AudioDeviceErrorCases {
    enum class Kind { failedToSetDevice };

    static AudioDeviceError failedToSetDevice(std::int32_t status) {
        return AudioDeviceError(Kind::failedToSetDevice, status);
    }

    std::string describe(Kind kind) const;

    std::int32_t status = 0;
};

// Binds the engine's input to the device. Throws AudioDeviceError::failedToSetDevice with the
// status the sound system returned. Neither starts nor stops the engine.
void setInputDevice(AudioEngine& engine, std::uint32_t deviceID);

// What the device manager reads of the machine's audio devices.
class AudioHardware {
public:
    virtual ~AudioHardware() = default;
    // The input devices in the sound system's order. Throws platform::audio::AudioError when
    // the list cannot be read.
    virtual std::vector<platform::audio::InputDevice> inputDevices() = 0;
    // The default input's id; nothing when there is none or it cannot be read.
    virtual std::optional<std::uint32_t> defaultInputDeviceID() = 0;
    // Calls onChange (on the main executor) when devices are added or removed or the sound
    // server comes and goes; changes of the default input alone are not reported.
    virtual rt::Subscription observeDeviceList(std::function<void()> onChange) = 0;
};

// The audio hardware as the sound server reports it.
std::shared_ptr<AudioHardware> makeAudioHardware(
    std::shared_ptr<platform::audio::AudioDeviceService> service);

// The device list and the user's choice of microphone, shared by the whole application; the
// choice is stored under "selectedAudioInputDevice". Main thread only.
class AudioDeviceManager : public std::enable_shared_from_this<AudioDeviceManager> {
public:
    static constexpr std::string_view selectedDeviceKey = "selectedAudioInputDevice";

    struct Environment {
        std::shared_ptr<AudioHardware> hardware;
        // The standard user defaults when null (read at each access).
        std::shared_ptr<rt::PreferenceStore> defaults;
        NotificationCenter* notifications = nullptr;  // the default center when null
        rt::MainExecutor* executor = nullptr;         // the shared one when null
    };

    // Lists the devices, selects the default input, installs the device-list listener and
    // restores the stored choice. With a main executor the sound server is asked on a task and
    // the answer is applied on a later turn of the main loop: until then the list is empty and
    // the choice unknown, as without a server.
    static std::shared_ptr<AudioDeviceManager> make(Environment environment);
    // The application's manager over the sound server, made on first use (main thread).
    static std::shared_ptr<AudioDeviceManager> shared();

    Published<std::vector<AudioDevice>> inputDevices;
    Published<std::optional<std::uint32_t>> selectedDeviceID;

    // On the main thread the list is read on a task and applied on a later turn (a refresh asked
    // for meanwhile reads once more after it); elsewhere it is read on the calling thread and
    // applied on the main thread before this returns.
    void refreshDevices();
    // Whether a reading of the list is under way.
    bool isRefreshing() const { return reading_; }
    void selectDevice(std::uint32_t id);
    std::optional<AudioDevice> currentDevice() const;
    std::vector<AudioDevice> fetchInputDevices();
    void installDeviceListListener();
    void saveSelectedDevice();
    void restoreSelectedDevice();

    // The machine's default input device.
    static std::optional<std::uint32_t> defaultInputDeviceID();

    AudioHardware& hardware() const { return *env_.hardware; }
    NotificationCenter& notifications() const { return *env_.notifications; }

private:
    // What one reading of the hardware found; made on any thread.
    struct Reading {
        bool unreadable = false;
        std::vector<AudioDevice> devices;
        std::optional<std::uint32_t> defaultID;
    };
    static Reading read(AudioHardware& hardware, const rt::Logger& logger);

    explicit AudioDeviceManager(Environment environment);
    std::shared_ptr<rt::PreferenceStore> defaults() const;
    bool onMainThread() const { return !env_.executor || env_.executor->isMainThread(); }
    std::function<void()> listChanged();
    // Reads on a task (subscribing first when `subscribe`), applies on the main thread.
    void startReading(bool subscribe);
    void apply(const Reading& reading);

    Environment env_;
    rt::Logger logger_;
    rt::Subscription propertyListener_;
    // Without a sound server the devices are unknown, not gone: the choice is neither repaired
    // nor, at launch, given up; the stored one is restored once the list can be read.
    bool listUnreadable_ = false;
    bool restorePending_ = false;
    bool reading_ = false;
    bool readAgain_ = false;
};

}  // namespace velto

// Devices are hashed by all three fields, as they compare.
template <>
struct std::hash<velto::AudioDevice> {
    std::size_t operator()(const velto::AudioDevice& device) const noexcept;
};
