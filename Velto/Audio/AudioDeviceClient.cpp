/*
 * Offers audio device operations to features as a bundle of std::function members. The
 * manager-backed bundle asks the given function for the manager on each call, on the main actor,
 * and converts its AudioDevice records to AudioDeviceInfo values. Observation turns the manager's
 * change notification into a stream, whose start and cancellation meet in one shared state object.
 * Two further bundles need no manager: one serves fixed sample devices, the other reports none.
 */
#include "Velto/Audio/AudioDeviceClient.h"

#include "Velto/Audio/AudioSupport.h"

namespace velto {

// A default device named "USB Mic" gets the display name "USB Mic (Default)", while name itself
// stays bare.
AudioDeviceInfo AudioDeviceInfo::from(const AudioDevice& device) {
    return AudioDeviceInfo{device.id, device.name,
                           device.isDefault ? device.name + " (Default)" : device.name,
                           device.isDefault};
}

namespace {

std::vector<AudioDeviceInfo> mapped(const std::vector<AudioDevice>& devices) {
    std::vector<AudioDeviceInfo> out;
    out.reserve(devices.size());
    for (auto& d : devices) out.push_back(AudioDeviceInfo::from(d));
    return out;
}

using DeviceStream = rt::AsyncStream<std::vector<AudioDeviceInfo>>;

}  // namespace

AudioDeviceClient AudioDeviceClient::forManager(
    std::function<std::shared_ptr<AudioDeviceManager>()> manager) {
    AudioDeviceClient c;
    c.getInputDevices = [manager] {
        return rt::onMainActor([&] { return mapped(*manager()->inputDevices); });
    };
    c.getSelectedDeviceId = [manager] {
        return rt::onMainActor([&] { return manager()->selectedDeviceID.get(); });
    };
    // An id missing from the manager's current list leaves the selection as it was; the manager
    // only logs it, so nothing is reported back here.
    c.selectDevice = [manager](std::uint32_t id) {
        rt::onMainActor([&] { manager()->selectDevice(id); });
    };
    c.getCurrentDevice = [manager] {
        return rt::onMainActor([&]() -> std::optional<AudioDeviceInfo> {
            if (auto d = manager()->currentDevice()) return AudioDeviceInfo::from(*d);
            return std::nullopt;
        });
    };
    // Off the main thread the list is read on the caller's thread and applied before this
    // returns, so that the caller's next getInputDevices sees it.
    c.refreshDevices = [manager] { rt::onMainActor([&] { return manager(); })->refreshDevices(); };
    c.observeDevices = [manager] {
        auto [stream, continuation] = DeviceStream::makeStream();
        // Touched on the main thread only: the observation and whether the consumer has gone.
        struct Observation {
            rt::Subscription subscription;
            bool ended = false;
        };
        auto observation = std::make_shared<Observation>();
        auto start = [manager, continuation, observation] {
            // A consumer that left before this ran must not gain a subscription that nothing would
            // cancel any more.
            if (observation->ended) return;
            auto m = manager();
            std::weak_ptr<AudioDeviceManager> weak = m;
            // The first list goes out in the same run that subscribes, so a selection made on the
            // main thread cannot fall between the two.
            continuation.yield(mapped(*m->inputDevices));
            // The observer holds the manager weakly, so an open stream does not keep it alive.
            observation->subscription = m->notifications().addObserver(
                audioInputDeviceChangedNotification, [weak, continuation](const std::any&) {
                    if (auto current = weak.lock())
                        continuation.yield(mapped(*current->inputDevices));
                });
        };
        // When the post is accepted, cancellation is posted as well, which keeps the shared state
        // on the main thread. When it is refused, both start and cancellation run inline on
        // whichever thread calls them.
        if (rt::MainExecutor::postToShared(start)) {
            continuation.onTermination([observation](rt::StreamTermination) {
                rt::MainExecutor::postToShared([observation] {
                    observation->ended = true;
                    observation->subscription.cancel();
                });
            });
        } else {
            start();
            continuation.onTermination([observation](rt::StreamTermination) {
                observation->ended = true;
                observation->subscription.cancel();
            });
        }
        return std::move(stream);
    };
    return c;
}

AudioDeviceClient AudioDeviceClient::liveValue() {
    return forManager([] { return AudioDeviceManager::shared(); });
}

AudioDeviceClient AudioDeviceClient::previewValue() {
    std::vector<AudioDeviceInfo> devices{
        {1, "Built-in Microphone", "Built-in Microphone (Default)", true},
        {2, "External USB Mic", "External USB Mic", false},
    };
    AudioDeviceClient c;
    c.getInputDevices = [devices] { return devices; };
    c.getSelectedDeviceId = [] { return std::optional<std::uint32_t>(1); };
    // Selecting has no effect, so the selected id stays 1 and keeps matching the first sample
    // device.
    c.selectDevice = [](std::uint32_t) {};
    c.getCurrentDevice = [devices] { return std::optional<AudioDeviceInfo>(devices[0]); };
    c.refreshDevices = [] {};
    c.observeDevices = [] { return DeviceStream::finished(); };
    return c;
}

AudioDeviceClient AudioDeviceClient::testValue() {
    AudioDeviceClient c;
    c.getInputDevices = [] { return std::vector<AudioDeviceInfo>{}; };
    c.getSelectedDeviceId = [] { return std::optional<std::uint32_t>(); };
    c.selectDevice = [](std::uint32_t) {};
    c.getCurrentDevice = [] { return std::optional<AudioDeviceInfo>(); };
    c.refreshDevices = [] {};
    c.observeDevices = [] { return DeviceStream::finished(); };
    return c;
}

}  // namespace velto
