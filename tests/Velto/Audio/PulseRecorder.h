#pragma once

// The dictation's capture as the application runs it, over the private PulseAudio daemon of
// scripts/test-env (a pipe source looping a 440 Hz WAV): its own device service, device manager
// and recorder on the test's executor, recording into the test's temporary folder.
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/AudioDeviceManager.h"
#include "Velto/Audio/AudioEngine.h"
#include "Velto/Audio/AudioPermissions.h"
#include "Velto/Audio/AudioRecorder.h"
#include "Velto/Audio/NotificationCenter.h"
#include "platform/audio/AudioDeviceService.h"
#include "runtime/MainExecutor.h"
#include "runtime/PreferenceStore.h"

namespace velto::testing {

struct PulseRecorder {
    // Whether the test runs beside the private sound server.
    // Until the device list, read on a task, is applied.
    void awaitDevices(rt::MainExecutor& executor) {
        if (auto* manual = dynamic_cast<rt::ManualMainExecutor*>(&executor))
            manual->runUntil([this] { return !devices->isRefreshing(); }, std::chrono::seconds(20));
    }

    static bool available() {
        return std::getenv("VELTO_PULSE_TEST_CONTROL") && std::getenv("PULSE_SERVER");
    }

    // `server`: scripts/test-env's daemon when empty; a test that changes the server passes
    // its own (platform::audio::test::PulseTestServer).
    PulseRecorder(rt::MainExecutor& executor, const std::filesystem::path& folder,
                  platform::audio::PulseServerOptions server = {}) {
        service = std::make_shared<platform::audio::AudioDeviceService>(server, &executor);
        devices = AudioDeviceManager::make({makeAudioHardware(service),
                                            std::make_shared<rt::InMemoryPreferenceStore>(),
                                            &center, &executor});
        awaitDevices(executor);
        AudioRecorder::Environment env;
        env.makeEngine = [this, &executor, server] {
            return std::make_unique<PulseAudioEngine>(service, server, &executor);
        };
        env.deviceManager = devices;
        env.requestPermission = [] {
            return AudioPermissions::shared().requestPermissionAndWait();
        };
        env.executor = &executor;
        env.notifications = &center;
        env.temporaryDirectory = folder;
        recorder = AudioRecorder::make(env);
        actor = std::make_unique<AudioRecorderActor>(
            recorder, std::make_shared<ContinuationHolder>(), &executor);
    }
    ~PulseRecorder() {
        actor.reset();
        recorder.reset();
    }

    // The audio client over this recorder.
    AudioClient client() {
        return AudioRecorderActor::client([this]() -> AudioRecorderActor& { return *actor; });
    }

    NotificationCenter center;
    std::shared_ptr<platform::audio::AudioDeviceService> service;
    std::shared_ptr<AudioDeviceManager> devices;
    std::shared_ptr<AudioRecorder> recorder;
    std::unique_ptr<AudioRecorderActor> actor;
};

}  // namespace velto::testing
