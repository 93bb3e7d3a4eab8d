// Input devices: listing, selection, the stored choice, and the client's observation.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <functional>
#include <unordered_set>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/AudioDeviceClient.h"
#include "Velto/Audio/AudioDeviceManager.h"
#include "runtime/Task.h"
#include "tests/support/SettingsOnASmallDisk.h"

using namespace velto;
using namespace velto::test;

namespace {

// Drives AudioDeviceManager, and the AudioDeviceClient built over it, against a fake hardware list
// and an in-memory preference store. The fixture registers microphones 1 and 2 with 1 as the
// default, and records announced ids in `announced`. List readings arrive on later turns of the
// executor, so a test changes the hardware, triggers a refresh, settles the loop and only then
// checks the selection, the stored value and the announcements. The last tests need no fixture:
// they check the fixed preview and test clients, an error text and device hashing.
struct Devices : ::testing::Test {
    MainLoop loop;
    LogCapture logs;
    NotificationCenter center;
    std::shared_ptr<FakeHardware> hardware = std::make_shared<FakeHardware>();
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    std::vector<std::uint32_t> announced;
    // The cast needs the posted object to hold exactly a std::uint32_t; another integer type would
    // throw std::bad_any_cast. Declared after `center` and `announced`, the subscription is
    // destroyed before both.
    rt::Subscription watch =
        center.addObserver(audioInputDeviceChangedNotification, [this](const std::any& object) {
            announced.push_back(std::any_cast<std::uint32_t>(object));
        });

    Devices() {
        hardware->add(1, "Built-in Microphone");
        hardware->add(2, "USB Microphone");
        hardware->defaultID = 1;
    }

    // Settling before returning gives callers a manager whose first reading of the list has
    // already arrived, so they can check the selection at once.
    std::shared_ptr<AudioDeviceManager> launch() {
        auto manager = AudioDeviceManager::make({hardware, defaults, &center, &loop.executor});
        settle();
        return manager;
    }
    // Lets the readings of the list, which run on tasks, arrive.
    void settle() { EXPECT_TRUE(loop.executor.settle()); }
    // Checks for the key first, so that an absent choice gives nullopt and can be told apart from
    // any stored number.
    std::optional<std::int64_t> stored() const {
        if (!defaults->contains("selectedAudioInputDevice")) return std::nullopt;
        return defaults->integer("selectedAudioInputDevice");
    }
};

// Keeps the list's order, so comparing the result checks the order of the devices as well as which
// are present.
std::vector<std::uint32_t> ids(const std::vector<AudioDevice>& devices) {
    std::vector<std::uint32_t> out;
    for (auto& d : devices) out.push_back(d.id);
    return out;
}

}  // namespace

TEST_F(Devices, LaunchSelection) {
    struct Case {
        std::string name;
        std::optional<std::int64_t> storedBefore;
        std::optional<std::uint32_t> defaultDevice;
        std::optional<std::uint32_t> selected;
    };
    // Devices 1 and 2 are listed in each case, so a stored 7 falls back to default 1. The last
    // value is 4294967298: cut to 32 bits it would become 2, a listed device, so expecting 1 shows
    // that the range is checked before the value is narrowed.
    const std::vector<Case> cases{
        {"stored device present", 2, 1, 2},
        {"nothing stored", std::nullopt, 1, 1},
        {"stored device absent", 7, 1, 1},
        {"no default either", std::nullopt, std::nullopt, std::nullopt},
        {"stored value that cannot be an id", -5, 1, 1},
        {"stored value beyond 32 bits", (std::int64_t{1} << 32) + 2, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each case keeps one case's stored value from reaching the next.
        defaults = std::make_shared<rt::InMemoryPreferenceStore>();
        if (c.storedBefore) defaults->set("selectedAudioInputDevice", *c.storedBefore);
        hardware->defaultID = c.defaultDevice;
        auto manager = launch();
        EXPECT_EQ(manager->selectedDeviceID.get(), c.selected);
        EXPECT_EQ(stored(), c.storedBefore);  // launching writes nothing
    }
    EXPECT_TRUE(announced.empty());
}

TEST_F(Devices, ListingKeepsInputsOnlyInTheServersOrder) {
    hardware->add(3, "", 2);         // no readable name
    hardware->add(4, "Monitor", 0);  // captures no channel
    auto manager = launch();
    // Stops the test here on a mismatch, because the lines below index into the list.
    ASSERT_EQ(ids(*manager->inputDevices), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(manager->inputDevices->at(2).name, "Unknown Device");
    EXPECT_TRUE(manager->inputDevices->at(0).isDefault);
    EXPECT_FALSE(manager->inputDevices->at(1).isDefault);
    EXPECT_TRUE(logs.contains("Found 3 input devices", "AudioDeviceManager"));

    // A failed reading empties the list instead of keeping the old one. The current device is
    // looked up in that list, so it becomes nullopt too, although the hardware still has a
    // default.
    hardware->failListing = true;
    manager->refreshDevices();
    settle();
    EXPECT_TRUE(manager->inputDevices->empty());
    EXPECT_EQ(logs.startingWith("Failed to get devices: ").size(), 1u);
    EXPECT_EQ(manager->currentDevice(), std::nullopt);
}

TEST_F(Devices, SelectingStoresAndAnnouncesOnlyListedDevices) {
    auto manager = launch();
    // An id outside the list changes nothing: the selection stays at the default 1, and nothing is
    // stored or announced.
    manager->selectDevice(9);
    EXPECT_EQ(manager->selectedDeviceID.get(), 1u);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_TRUE(announced.empty());
    EXPECT_TRUE(logs.contains("Attempted to select unavailable device: 9"));

    manager->selectDevice(2);
    manager->selectDevice(2);  // the same device again is announced again
    EXPECT_EQ(manager->selectedDeviceID.get(), 2u);
    EXPECT_EQ(stored(), 2);
    EXPECT_EQ(announced, (std::vector<std::uint32_t>{2, 2}));
    EXPECT_EQ(manager->currentDevice()->name, "USB Microphone");
}

// The choice is the settings' for the next start: a settings file that cannot take it (a full
// disk) leaves the microphone chosen, or fallen back to, in force and announced for the run, and
// the write's failure logged; before, its error came out of the selection's effect (or off a
// turn of the main loop) and the choice went unannounced.
TEST_F(Devices, AChoiceTheSettingsCannotTakeHoldsForTheRun) {
    // The two steps run on either side of filling the disk: the first while settings can still be
    // written, the second when they cannot. `announced` covers both steps.
    struct Case {
        const char* name;
        std::function<void(AudioDeviceManager&)> beforeTheDiskFills;
        std::function<void(AudioDeviceClient&)> whileItIsFull;
        std::uint32_t inForce;
        std::vector<std::uint32_t> announced;
    };
    // In the second case the 2 is announced while the disk still has room. Unplugging it then
    // moves the selection to 1 without a further announcement, so the expected list stays {2}.
    const Case cases[] = {
        {"chosen", [](AudioDeviceManager&) {},
         [](AudioDeviceClient& client) { client.selectDevice(2); }, 2, {2}},
        {"its microphone unplugged", [](AudioDeviceManager& m) { m.selectDevice(2); },
         [this](AudioDeviceClient&) {
             hardware->remove(2);
             hardware->announceListChange();
             settle();
             // Puts the microphone back in the shared fake without announcing a change, so this
             // case's manager keeps the list it has just read.
             hardware->add(2, "USB Microphone");
         },
         1, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velto::testing::SettingsOnASmallDisk disk;
        // The skip returns from the whole test, not just from this case.
        if (!disk.mounted()) GTEST_SKIP() << disk.reason();
        // Both cases share the fixture's record, so the first case's 2 must be dropped.
        announced.clear();
        // Made directly, not through launch(), because the manager must write to the small disk's
        // settings and not to `defaults`.
        auto manager = AudioDeviceManager::make({hardware, disk.settings, &center, &loop.executor});
        settle();
        auto client = AudioDeviceClient::forManager([manager] { return manager; });
        c.beforeTheDiskFills(*manager);
        disk.fill();
        // Hides the fixture's `logs`, so the search below looks at this case's own capture.
        LogCapture logs;
        EXPECT_NO_THROW(c.whileItIsFull(client));
        settle();
        EXPECT_EQ(manager->selectedDeviceID.get(), c.inForce);
        EXPECT_EQ(client.getCurrentDevice()->id, c.inForce);
        EXPECT_EQ(announced, c.announced);
        EXPECT_TRUE(std::ranges::any_of(logs.messages(), [](const std::string& m) {
            return m.starts_with("Could not write the setting \"selectedAudioInputDevice\"");
        }));
        EXPECT_TRUE(disk.emptiedAndWhole());
    }
}

TEST_F(Devices, RemovingTheSelectedDeviceFallsBackToTheDefaultOnTheNextTurn) {
    auto manager = launch();
    manager->selectDevice(2);
    // Drops the announcement of 2, so the empty check below concerns the fallback alone.
    announced.clear();
    hardware->remove(2);
    hardware->announceListChange();
    EXPECT_EQ(manager->selectedDeviceID.get(), 2u);  // the refresh runs on a later turn
    settle();
    EXPECT_EQ(manager->selectedDeviceID.get(), 1u);
    // The fallback overwrites the stored 2 with 1, so a removal lasts beyond the current list.
    EXPECT_EQ(stored(), 1);
    EXPECT_TRUE(announced.empty());

    // Plugging it back in does not bring the selection back.
    hardware->add(2, "USB Microphone");
    hardware->announceListChange();
    settle();
    EXPECT_EQ(manager->selectedDeviceID.get(), 1u);
    EXPECT_EQ(ids(*manager->inputDevices), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(Devices, CurrentDeviceDoesNotFallBackWhenTheSelectionIsNotListed) {
    auto manager = launch();
    EXPECT_EQ(manager->currentDevice()->id, 1u);
    // Sets the value directly, since selectDevice would refuse an unlisted id. The lookup then
    // finds no 5 and gives nullopt, even though default 1 is listed.
    manager->selectedDeviceID.set(5);
    EXPECT_EQ(manager->currentDevice(), std::nullopt);
    manager->selectedDeviceID.set(std::nullopt);
    // With the default gone too, the refresh has nothing to fall back to and the selection stays
    // empty.
    hardware->defaultID.reset();
    manager->refreshDevices();
    settle();
    EXPECT_EQ(manager->selectedDeviceID.get(), std::nullopt);
    EXPECT_EQ(manager->currentDevice(), std::nullopt);
}

TEST_F(Devices, ClientMapsDevicesAndObservesSelections) {
    auto manager = launch();
    auto client = AudioDeviceClient::forManager([manager] { return manager; });
    auto listed = client.getInputDevices();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].displayName, "Built-in Microphone (Default)");
    EXPECT_EQ(listed[1].displayName, "USB Microphone");
    EXPECT_EQ(client.getCurrentDevice()->id, 1u);

    // Guards `seen`, which the consumer task fills while the test thread reads it.
    std::mutex m;
    std::vector<std::vector<AudioDeviceInfo>> seen;
    auto stream = client.observeDevices();
    // The loop ends when next() returns no list. The task captures locals by reference, so it must
    // be joined before they go out of scope.
    auto consumer = rt::Task::detached([&] {
        while (auto list = stream.next()) {
            std::lock_guard lock(m);
            seen.push_back(*list);
        }
    });
    auto count = [&] {
        std::lock_guard lock(m);
        return seen.size();
    };
    // Observing delivers one list before any selection is made. Waiting for it here keeps it from
    // being mistaken for the one the selection brings.
    ASSERT_TRUE(loop.executor.runUntil([&] { return count() == 1; }));

    // A device plugged in and a refresh are not announced; a selection is.
    hardware->add(3, "Headset");
    client.refreshDevices();
    loop.executor.settle();
    EXPECT_EQ(count(), 1u);
    client.selectDevice(3);
    ASSERT_TRUE(loop.executor.runUntil([&] { return count() == 2; }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(seen[1].size(), 3u);
    }
    EXPECT_EQ(client.getSelectedDeviceId(), 3u);

    // Cancelling ends the wait in next(), and joining makes sure the task has finished. The
    // selection that follows must therefore leave the count at 2.
    consumer.cancel();
    consumer.join();
    settle();
    client.selectDevice(2);
    settle();
    EXPECT_EQ(count(), 2u);
}

TEST(AudioDeviceClientValues, PreviewAndTestValues) {
    auto preview = AudioDeviceClient::previewValue();
    auto devices = preview.getInputDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0],
              (AudioDeviceInfo{1, "Built-in Microphone", "Built-in Microphone (Default)", true}));
    EXPECT_EQ(devices[1], (AudioDeviceInfo{2, "External USB Mic", "External USB Mic", false}));
    EXPECT_EQ(preview.getSelectedDeviceId(), 1u);
    // The preview's stream is already over: its first next() gives nothing instead of waiting.
    EXPECT_FALSE(preview.observeDevices().next().has_value());

    auto test = AudioDeviceClient::testValue();  // placeholders, nothing reported
    EXPECT_TRUE(test.getInputDevices().empty());
    EXPECT_EQ(test.getCurrentDevice(), std::nullopt);
    EXPECT_FALSE(test.observeDevices().next().has_value());
}

TEST(AudioDeviceErrorTests, DescribesTheStatus) {
    EXPECT_EQ(AudioDeviceError::failedToSetDevice(-10851).description(),
              "Failed to set audio device (error: -10851)");
}

TEST(AudioDeviceTests, HashingFollowsEquality) {
    const AudioDevice device{7, "USB Microphone", true};
    // Each differs from `device` in exactly one field.
    const std::vector<AudioDevice> others{
        {8, "USB Microphone", true}, {7, "Built-in Microphone", true}, {7, "USB Microphone", false}};
    std::hash<AudioDevice> hash;
    EXPECT_EQ(hash(device), hash(AudioDevice{7, "USB Microphone", true}));
    // The equal copy collapses into one entry, so the three differing devices bring the set to 4.
    std::unordered_set<AudioDevice> set{device, AudioDevice{device}};
    for (auto& other : others) {
        EXPECT_NE(other, device);
        // Stricter than std::hash requires, since unequal values may collide. It shows that id,
        // name and the default flag each feed the hash.
        EXPECT_NE(hash(other), hash(device)) << other.id << " " << other.name;
        set.insert(other);
    }
    EXPECT_EQ(set.size(), 1 + others.size());
}
