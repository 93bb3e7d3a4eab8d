/*
 * Runs a real AudioRecorder and AudioDeviceManager over fake hardware and a fake engine factory.
 * The constructor fills the hardware, then SetUp() builds the manager and the recorder on top.
 * Manager and recorder share one executor and one notification center, and tests advance time and
 * drain posted work through `loop`. A test that changes the hardware or the engine settings calls
 * makeRecorder() again to build both anew.
 */
#pragma once

#include <gtest/gtest.h>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/AudioDeviceManager.h"
#include "Velto/Audio/AudioRecorder.h"
#include "Velto/Audio/NotificationCenter.h"
#include "runtime/PreferenceStore.h"

namespace velto::test {

// A recorder over fake engines and fake hardware with devices 1 (the default) and 2.
struct RecorderFixture : ::testing::Test {
    MainLoop loop;
    TempDir tmp;
    LogCapture logs;
    NotificationCenter center;
    std::shared_ptr<FakeHardware> hardware = std::make_shared<FakeHardware>();
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    EngineFactory engines;
    bool permission = true;
    int permissionRequests = 0;
    std::shared_ptr<AudioDeviceManager> devices;
    std::shared_ptr<AudioRecorder> recorder;

    RecorderFixture() {
        hardware->add(1, "Built-in Microphone");
        hardware->add(2, "USB Microphone");
        hardware->defaultID = 1;
    }

    void SetUp() override { makeRecorder(); }

    void makeDevices() {
        devices = AudioDeviceManager::make({hardware, defaults, &center, &loop.executor});
        EXPECT_TRUE(loop.executor.settle());  // the list is read on a task
    }

    void makeRecorder() {
        makeDevices();
        AudioRecorder::Environment env;
        env.makeEngine = engines.maker();
        env.deviceManager = devices;
        env.requestPermission = [this] {
            ++permissionRequests;
            return permission;
        };
        env.executor = &loop.executor;
        env.notifications = &center;
        env.temporaryDirectory = tmp.path();
        recorder = AudioRecorder::make(env);
    }

    // The engine made last. A start can replace the engine, so call this again after it instead of
    // keeping the reference.
    FakeEngine& engine() { return *engines.latest; }

    // Delivers buffers as the capture thread does: from another thread, in order.
    void capture(std::vector<platform::audio::PcmBuffer>& buffers) {
        std::thread capture([&] {
            for (auto& b : buffers) engine().deliver(b);
        });
        // Joining means the capture-side work is finished on return; work posted to the main
        // thread still waits for the loop.
        capture.join();
    }

    // The order is whatever the directory iterator gives, not sorted.
    std::vector<std::filesystem::path> temporaryFiles() const {
        std::vector<std::filesystem::path> out;
        for (auto& e : std::filesystem::directory_iterator(tmp.path())) out.push_back(e.path());
        return out;
    }
};

}  // namespace velto::test
