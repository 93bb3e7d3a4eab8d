/*
 * Keeps the list of input devices and the selected one in step with the sound server. A reading is
 * a plain value gathered from the hardware, on a task when there is a main executor, and apply
 * then publishes it and repairs or fills in the selection on the main thread. Device-list changes
 * come back as refreshes and take the same path. The stored choice is restored only after a list
 * could be read, since an unreadable list says nothing about which devices exist. Without an
 * executor the same steps run inline.
 */
#include "Velto/Audio/AudioDeviceManager.h"

#include <limits>
#include <utility>

#include "Velto/Audio/AudioSupport.h"
#include "runtime/AppStorage.h"
#include "runtime/Task.h"

namespace velto {

using platform::audio::AudioError;

// The kind is not consulted, as there is just one; status 5 gives "Failed to set audio device
// (error: 5)".
std::string AudioDeviceErrorCases::describe(Kind) const {
    return "Failed to set audio device (error: " + std::to_string(status) + ")";
}

void setInputDevice(AudioEngine& engine, std::uint32_t deviceID) {
    if (auto status = engine.setCurrentDevice(deviceID); status != 0)
        throw AudioDeviceError::failedToSetDevice(status);
}

namespace {

class ServerAudioHardware final : public AudioHardware {
public:
    explicit ServerAudioHardware(std::shared_ptr<platform::audio::AudioDeviceService> service)
        : service_(std::move(service)) {}

    std::vector<platform::audio::InputDevice> inputDevices() override {
        return service_->inputDevices();
    }

    std::optional<std::uint32_t> defaultInputDeviceID() override {
        try {
            auto device = service_->defaultInputDevice();
            // An id of 0 counts as no default, matching restoreSelectedDevice, which treats a
            // stored 0 as nothing stored.
            if (!device || device->id == 0) return std::nullopt;
            return device->id;
        } catch (const AudioError&) {
            // A failure here is reported as no default, so it does not mark the whole reading
            // unreadable.
            return std::nullopt;
        }
    }

    rt::Subscription observeDeviceList(std::function<void()> onChange) override {
        return service_->observe(
            [onChange = std::move(onChange)](const platform::audio::AudioDeviceEvent& e) {
                // A change of default alone triggers no refresh, so the isDefault flags in the
                // published list date from the last reading.
                if (e.kind == platform::audio::AudioDeviceEvent::Kind::defaultInputChanged) return;
                onChange();
            });
    }

private:
    std::shared_ptr<platform::audio::AudioDeviceService> service_;
};

}  // namespace

std::shared_ptr<AudioHardware> makeAudioHardware(
    std::shared_ptr<platform::audio::AudioDeviceService> service) {
    return std::make_shared<ServerAudioHardware>(std::move(service));
}

AudioDeviceManager::AudioDeviceManager(Environment environment)
    : env_(std::move(environment)), logger_(applicationLogSubsystem(), "AudioDeviceManager") {
    if (!env_.notifications) env_.notifications = &NotificationCenter::defaultCenter();
    // The executor may still be null after this; the other methods test for that and then work
    // synchronously.
    if (!env_.executor) env_.executor = rt::MainExecutor::shared();
}

std::shared_ptr<AudioDeviceManager> AudioDeviceManager::make(Environment environment) {
    // The shared_ptr must exist before any reading or listener starts, because both call
    // weak_from_this, which yields an empty pointer inside the constructor.
    std::shared_ptr<AudioDeviceManager> manager(new AudioDeviceManager(std::move(environment)));
    if (manager->env_.executor) {
        // A sound server that hangs answers no round trip: the launch does not wait for it. Until
        // the first reading the devices are unknown, so the stored choice waits for it.
        manager->restorePending_ = true;
        manager->startReading(true);
        return manager;
    }
    // The order matters: restoring looks for the stored id in the list that the refresh has just
    // filled.
    manager->refreshDevices();
    manager->installDeviceListListener();
    manager->restoreSelectedDevice();
    return manager;
}

std::shared_ptr<AudioDeviceManager> AudioDeviceManager::shared() {
    // Lives until the process ends.
    static auto* manager = new std::shared_ptr<AudioDeviceManager>(
        make({makeAudioHardware(sharedAudioDeviceService())}));
    return *manager;
}

std::optional<std::uint32_t> AudioDeviceManager::defaultInputDeviceID() {
    return makeAudioHardware(sharedAudioDeviceService())->defaultInputDeviceID();
}

std::shared_ptr<rt::PreferenceStore> AudioDeviceManager::defaults() const {
    return env_.defaults ? env_.defaults : rt::defaultAppStorage();
}

// Static and limited to its arguments, so a task can run it while the main thread uses the
// manager.
AudioDeviceManager::Reading AudioDeviceManager::read(AudioHardware& hardware,
                                                     const rt::Logger& logger) {
    Reading reading;
    std::vector<platform::audio::InputDevice> listed;
    try {
        listed = hardware.inputDevices();
    } catch (const std::exception& e) {
        logger.error("Failed to get devices: " + rt::describe(e));
        // Told apart from an empty list: apply leaves the selection alone when unreadable, but
        // repairs it when the devices are really gone.
        reading.unreadable = true;
        return reading;
    }
    reading.defaultID = hardware.defaultInputDeviceID();
    for (auto& d : listed) {
        // Only devices that capture at least one channel are inputs.
        if (d.nativeFormat.channelCount <= 0) continue;
        reading.devices.push_back(
            AudioDevice{d.id, d.name.empty() ? "Unknown Device" : d.name,
                        reading.defaultID.has_value() && *reading.defaultID == d.id});
    }
    return reading;
}

// Updates listUnreadable_ but neither publishes the list nor touches the selection; refreshDevices
// does those.
std::vector<AudioDevice> AudioDeviceManager::fetchInputDevices() {
    auto reading = read(*env_.hardware, logger_);
    listUnreadable_ = reading.unreadable;
    return reading.devices;
}

void AudioDeviceManager::refreshDevices() {
    if (!env_.executor) {
        apply(read(*env_.hardware, logger_));
    } else if (env_.executor->isMainThread()) {
        startReading(false);
    } else {
        auto reading = read(*env_.hardware, logger_);
        // Capturing the local reading by reference relies on runSync returning only after apply
        // has finished.
        env_.executor->runSync([&] { apply(reading); });
    }
}

void AudioDeviceManager::startReading(bool subscribe) {
    // Requests made during a reading collapse into one: three refreshes meanwhile cause a single
    // further reading. The subscribe argument is not remembered here, so it must come with the
    // first reading, as it does from make.
    if (reading_) {
        readAgain_ = true;  // the list may have changed after the reading under way began
        return;
    }
    reading_ = true;
    std::weak_ptr<AudioDeviceManager> weak = weak_from_this();
    auto post = env_.executor->weakPoster();
    auto onChange = subscribe ? listChanged() : std::function<void()>();
    rt::Task::detached([weak, post, onChange, hardware = env_.hardware, logger = logger_] {
        // Subscribed before reading, so that no change after the reading goes unannounced.
        auto listener = std::make_shared<rt::Subscription>();
        if (onChange) *listener = hardware->observeDeviceList(onChange);
        auto reading = std::make_shared<Reading>(read(*hardware, logger));
        // If the manager is gone by now, the reading and the new subscription are simply dropped.
        post([weak, listener, reading] {
            auto manager = weak.lock();
            if (!manager) return;
            // A plain refresh carries an empty subscription, which must not replace the listener
            // already installed.
            if (*listener) manager->propertyListener_ = std::move(*listener);
            // Cleared before the follow-up below, which would otherwise find a reading under way
            // and only set readAgain_ again.
            manager->reading_ = false;
            manager->apply(*reading);
            if (std::exchange(manager->readAgain_, false)) manager->startReading(false);
        });
    });
}

// Publishes one reading, then settles the selection. With device 7 selected, devices 3 and 4
// listed and 3 the default, the selection becomes 3 and is saved. An unreadable reading still
// publishes its empty list but leaves the selection untouched.
void AudioDeviceManager::apply(const Reading& reading) {
    listUnreadable_ = reading.unreadable;
    inputDevices.set(reading.devices);
    logger_.info("Found " + std::to_string(inputDevices->size()) + " input devices");
    if (listUnreadable_) return;
    if (auto selected = selectedDeviceID.get()) {
        bool listed = false;
        for (auto& d : *inputDevices) listed = listed || d.id == *selected;
        if (!listed) {
            // With no default either, the selection becomes empty, and saving then writes nothing,
            // so the stored id remains.
            selectedDeviceID.set(reading.defaultID);
            saveSelectedDevice();
        }
    }
    // Falling back to the default is not saved, so it cannot overwrite a stored choice that is
    // about to be restored.
    if (!selectedDeviceID.get()) selectedDeviceID.set(reading.defaultID);
    if (restorePending_) restoreSelectedDevice();
}

void AudioDeviceManager::selectDevice(std::uint32_t id) {
    bool listed = false;
    for (auto& d : *inputDevices) listed = listed || d.id == id;
    if (!listed) {
        logger_.error("Attempted to select unavailable device: " + std::to_string(id));
        return;
    }
    selectedDeviceID.set(id);
    saveSelectedDevice();
    logger_.info("Selected input device: " + std::to_string(id));
    // Posted last, so that observers reading the manager find the new selection in place. Choosing
    // the already selected device again posts as well.
    env_.notifications->post(audioInputDeviceChangedNotification, std::any(id));
}

std::optional<AudioDevice> AudioDeviceManager::currentDevice() const {
    auto selected = selectedDeviceID.get();
    for (auto& d : *inputDevices) {
        // The default stands in only while nothing is selected. A selected id that is not listed
        // yields nothing.
        if (selected ? d.id == *selected : d.isDefault) return d;
    }
    return std::nullopt;
}

std::function<void()> AudioDeviceManager::listChanged() {
    std::weak_ptr<AudioDeviceManager> weak = weak_from_this();
    auto* executor = env_.executor;
    auto post = executor ? executor->weakPoster() : std::function<bool(std::function<void()>)>();
    // The listener does not refresh inline: the refresh runs on a later turn of the main loop.
    return [weak, post] {
        auto refresh = [weak] {
            // Held weakly, so neither the listener nor a queued refresh prolongs the manager's
            // life.
            if (auto manager = weak.lock()) manager->refreshDevices();
        };
        if (post)
            post(refresh);
        else
            refresh();
    };
}

void AudioDeviceManager::installDeviceListListener() {
    if (!env_.executor) {
        propertyListener_ = env_.hardware->observeDeviceList(listChanged());
        return;
    }
    // Watching starts with a round trip to the sound server: it is made on a task.
    std::weak_ptr<AudioDeviceManager> weak = weak_from_this();
    auto post = env_.executor->weakPoster();
    rt::Task::detached([weak, post, onChange = listChanged(), hardware = env_.hardware] {
        auto listener = std::make_shared<rt::Subscription>(hardware->observeDeviceList(onChange));
        // The shared_ptr keeps the closure copyable, as std::function requires, and lets the
        // subscription be moved out on the main thread.
        post([weak, listener] {
            if (auto manager = weak.lock()) manager->propertyListener_ = std::move(*listener);
        });
    });
}

// A choice the settings file cannot take (a full disk) is logged by the storage and holds for
// the run: the selection, and its announcement, do not depend on it.
void AudioDeviceManager::saveSelectedDevice() {
    // With nothing selected the previously stored id stays. Widening to 64 bits keeps large ids
    // positive: 4294967295 is stored as such, not as -1.
    if (auto selected = selectedDeviceID.get())
        rt::AppStorage<std::int64_t>(std::string(selectedDeviceKey), 0, defaults())
            .set(static_cast<std::int64_t>(*selected));
}

// Replaces the selection with the stored id if that device is listed. Otherwise the current
// selection stands and the stored id is kept for a later launch. It neither saves nor notifies.
void AudioDeviceManager::restoreSelectedDevice() {
    restorePending_ = listUnreadable_;
    if (restorePending_) return;
    auto stored = defaults()->integer(selectedDeviceKey);
    // 0, and anything that cannot be a device id, count as nothing stored.
    if (stored <= 0 || stored > std::numeric_limits<std::uint32_t>::max()) return;
    auto id = static_cast<std::uint32_t>(stored);
    for (auto& d : *inputDevices) {
        if (d.id == id) {
            selectedDeviceID.set(id);
            return;
        }
    }
}

}  // namespace velto

// Equal devices hash equally because the fields are the ones operator== compares. The same
// microphone hashes differently once it becomes the default, so a container keyed by devices will
// not find it under its old entry.
std::size_t std::hash<velto::AudioDevice>::operator()(
    const velto::AudioDevice& device) const noexcept {
    std::size_t seed = std::hash<std::uint32_t>{}(device.id);
    auto combine = [&seed](std::size_t h) {
        seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    combine(std::hash<std::string>{}(device.name));
    combine(std::hash<bool>{}(device.isDefault));
    return seed;
}
