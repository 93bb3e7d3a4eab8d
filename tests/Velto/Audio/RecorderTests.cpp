// The recorder's engine life cycle, device binding, file and timing, over fake engines.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "RecorderFixture.h"
#include "platform/audio/AudioFileReader.h"

using namespace velto;
using namespace velto::test;

namespace {
using Calls = std::vector<std::string>;
}

TEST_F(RecorderFixture, FirstStartReplacesTheEngineOnceAndARestartWithinTheTimeoutReusesIt) {
    // The number after # tells which engine a call went to. SetUp() has already made engine 1, and
    // each take() leaves the journal empty for the next check.
    EXPECT_EQ(engines.journal->take(), Calls{"create#1"});
    recorder->startRecording();
    // Warm-up, then the device check sees a target (the default input) against no cached one.
    EXPECT_EQ(engines.journal->take(),
              (Calls{"prepare#1", "reset#1", "create#2", "prepare#2", "start#2"}));
    EXPECT_TRUE(logs.contains("Audio engine replaced: input_device_changed", "AudioRecorder"));
    EXPECT_TRUE(logs.contains("Audio recording started at 48000 Hz, 1 channels"));
    EXPECT_EQ(recorder->cachedDeviceID(), 1u);

    recorder->stopRecording();
    EXPECT_TRUE(logs.contains("Engine shutdown scheduled in 30 s"));
    EXPECT_EQ(engines.journal->take(), Calls{"stop#2"});

    // At 29 s the shutdown due at 30 s is still pending, and the restart must cancel it. The
    // further 31 s bring the clock to 60 s after the stop, so a shutdown that had survived would
    // have fired by then.
    loop.advance(29);
    recorder->startRecording();
    EXPECT_EQ(engines.journal->take(), Calls{"start#2"});  // neither replaced nor prepared again
    loop.advance(31);                                      // the cancelled shutdown never comes
    EXPECT_TRUE(recorder->isEngineWarm());
    EXPECT_FALSE(logs.contains("Audio engine shut down (idle timeout)"));
    recorder->cancelRecording();
}

TEST_F(RecorderFixture, IdleEngineShutsDownAfterThirtySeconds) {
    recorder->startRecording();
    recorder->stopRecording();
    // 29.9 s and then 0.2 s more put the checks at 29.9 s and 30.1 s, on either side of the 30 s
    // limit.
    loop.advance(29.9);
    EXPECT_TRUE(recorder->isEngineWarm());
    logs.clear();
    loop.advance(0.2);
    // The log was cleared just before the limit, so comparing the whole list also shows that the
    // recorder logged nothing else and in which order the two messages came.
    EXPECT_EQ(logs.messages("AudioRecorder"), (Calls{"Audio engine replaced: idle_timeout",
                                                     "Audio engine shut down (idle timeout)"}));
    EXPECT_FALSE(recorder->isEngineWarm());
    EXPECT_EQ(recorder->cachedDeviceID(), std::nullopt);

    // The first start after a shutdown replaces and warms the engine once more.
    engines.journal->take();
    // The shutdown made engine 3 and forgot the cached device. The start therefore warms engine 3,
    // finds the default input against no cached device, and replaces it with engine 4, just as the
    // very first start did.
    recorder->startRecording();
    EXPECT_EQ(engines.journal->take(),
              (Calls{"prepare#3", "reset#3", "create#4", "prepare#4", "start#4"}));
    recorder->cancelRecording();
}

TEST_F(RecorderFixture, WarmUpAloneSchedulesNoShutdown) {
    recorder->warmUp();
    EXPECT_TRUE(recorder->isEngineWarm());
    EXPECT_FALSE(recorder->hasPendingShutdown());
    // Four times the idle limit. The countdown is scheduled by stopping a recording, so an engine
    // that was only warmed up stays warm.
    loop.advance(120);
    EXPECT_TRUE(recorder->isEngineWarm());
}

TEST_F(RecorderFixture, DeviceChangeResetsAWarmIdleEngineButNotARecording) {
    recorder->warmUp();
    engines.journal->take();
    // The default is device 1, so choosing 2 is a real change. The new engine is prepared at once,
    // which keeps the recorder warm for the next start.
    devices->selectDevice(2);
    EXPECT_TRUE(logs.contains("Audio device changed - resetting warm engine"));
    EXPECT_EQ(engines.journal->take(), (Calls{"reset#1", "create#2", "prepare#2"}));
    EXPECT_TRUE(recorder->isEngineWarm());

    recorder->startRecording();
    engines.journal->take();
    logs.clear();
    devices->selectDevice(1);
    // An empty journal shows that the running engine was neither reset nor replaced, so the
    // recording under way is not interrupted by the new choice.
    EXPECT_EQ(engines.journal->take(), Calls{});
    EXPECT_FALSE(logs.contains("Audio device changed - resetting warm engine"));
    recorder->cancelRecording();
}

TEST_F(RecorderFixture, DeviceBindingAndItsFallback) {
    // `select`, `defaultDevice` and `bindStatus` set a case up; `bound`, `cached` and `fellBack`
    // are what the start must lead to. Choosing the default binds nothing, yet device 1 is cached.
    // A bind status of 5 for device 2 leads to a fresh engine with nothing bound and the default,
    // 1, cached. Without a default, device 2 is still bound.
    struct Case {
        std::string name;
        std::optional<std::uint32_t> select;
        std::optional<std::uint32_t> defaultDevice;
        std::int32_t bindStatus;
        std::optional<std::uint32_t> bound;
        std::optional<std::uint32_t> cached;
        bool fellBack;
    };
    const std::vector<Case> cases{
        {"selected is the default", 1, 1, 0, std::nullopt, 1, false},
        {"selected other device", 2, 1, 0, 2, 2, false},
        {"binding refused", 2, 1, 5, std::nullopt, 1, true},
        {"no default input", 2, std::nullopt, 0, 2, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before makeRecorder(), so that the new device manager reads this default when it
        // lists the hardware.
        hardware->defaultID = c.defaultDevice;
        engines.bindStatus = c.bindStatus;
        makeRecorder();
        if (c.select) devices->selectDevice(*c.select);
        logs.clear();
        recorder->startRecording();
        // Read after the start, because the start may have replaced the engine. After a refused
        // binding this is the fallback engine, which has no bound device.
        EXPECT_EQ(engine().boundDevice, c.bound);
        EXPECT_EQ(recorder->cachedDeviceID(), c.cached);
        EXPECT_EQ(logs.contains("Audio engine replaced: selected_input_device_failed"), c.fellBack);
        if (c.fellBack) {
            EXPECT_TRUE(
                logs.contains("Failed to set input device, using default: Failed to set audio "
                              "device (error: 5)"));
        }
        // The success message must appear exactly when a device was bound, so it is absent both
        // for the default device and after a refusal.
        EXPECT_EQ(logs.contains("Using selected input device: 2"), c.bound.has_value());
        EXPECT_TRUE(recorder->isRecording.get());
        recorder->cancelRecording();
    }
}

// With no device there is no target, and none is cached either, so the device check finds no
// difference and keeps the engine. Both calls must carry the number of the engine made last.
TEST_F(RecorderFixture, NoDeviceAtAllRecordsWithoutReplacingTheEngine) {
    hardware->devices.clear();
    hardware->defaultID.reset();
    makeRecorder();
    engines.journal->take();
    recorder->startRecording();
    EXPECT_EQ(engines.journal->take(), (Calls{"prepare#" + std::to_string(engines.created),
                                              "start#" + std::to_string(engines.created)}));
    EXPECT_EQ(recorder->cachedDeviceID(), std::nullopt);
    recorder->cancelRecording();
}

TEST_F(RecorderFixture, StartFailures) {
    // Permission refused: nothing starts, and a pending idle shutdown is cancelled.
    recorder->startRecording();
    recorder->stopRecording();
    // Without a shutdown pending here, the later check that none is pending would prove nothing.
    ASSERT_TRUE(recorder->hasPendingShutdown());
    // The fixture's permission callback reads this member at each request, so the existing
    // recorder sees the change without being rebuilt.
    permission = false;
    try {
        recorder->startRecording();
        // FAIL() returns from the test, so a start that wrongly succeeds ends it here.
        FAIL() << "expected permissionDenied";
    } catch (const AudioRecorderError& e) {
        EXPECT_EQ(e.kind, AudioRecorderError::Kind::permissionDenied);
        EXPECT_EQ(e.description(),
                  "Microphone access denied. Please grant permission in Sound Settings.");
    }
    EXPECT_FALSE(recorder->hasPendingShutdown());
    EXPECT_FALSE(recorder->isRecording.get());

    // An input without a usable format.
    permission = true;
    // A sample rate of 0 makes the format unusable although it has a channel. The recorder is
    // rebuilt so that its engine comes from the changed factory.
    engines.format = {0, 1};
    makeRecorder();
    try {
        recorder->startRecording();
        FAIL() << "expected engineNotConfigured";
    } catch (const AudioRecorderError& e) {
        EXPECT_EQ(e.description(), "Audio engine is not properly configured.");
    }
    EXPECT_TRUE(logs.contains("Invalid input format: sampleRate=0, channels=1"));

    // An engine that refuses to start leaves no recording, no tap and no file behind.
    engines.format = {48'000, 1};
    engines.failStart = true;
    makeRecorder();
    // The recording stopped at the top of this test kept its file, so the folder is not empty.
    // Comparing the listings before and after shows that the failed start added nothing.
    auto filesBefore = temporaryFiles();
    try {
        recorder->startRecording();
        FAIL() << "expected recordingFailed";
    } catch (const AudioRecorderError& e) {
        EXPECT_EQ(e.kind, AudioRecorderError::Kind::recordingFailed);
        EXPECT_TRUE(e.description().starts_with("Recording failed: ")) << e.description();
    }
    EXPECT_FALSE(recorder->isRecording.get());
    EXPECT_EQ(temporaryFiles(), filesBefore);
    auto buffer = constantBuffer({48'000, 1}, 1024, 0.1f);
    EXPECT_FALSE(engine().deliver(buffer));
    EXPECT_THROW(recorder->stopRecording(), AudioRecorderError);
}

TEST_F(RecorderFixture, StopKeepsTheFileAndCancelDeletesIt) {
    // The inner catch checks the message and throws again, so that the outer macro still sees the
    // exception and checks its type.
    EXPECT_THROW(
        {
            try {
                recorder->stopRecording();
            } catch (const AudioRecorderError& e) {
                EXPECT_EQ(e.description(), "No active recording session.");
                throw;
            }
        },
        AudioRecorderError);
    recorder->cancelRecording();  // nothing under way: nothing happens
    EXPECT_FALSE(logs.contains("Cancelling audio recording"));

    recorder->startRecording();
    std::vector<platform::audio::PcmBuffer> buffers;
    for (int i = 0; i < 3; ++i) buffers.push_back(constantBuffer({48'000, 1}, 1024, 0.25f));
    capture(buffers);
    auto url = recorder->stopRecording();
    EXPECT_EQ(url.extension(), ".wav");
    EXPECT_EQ(url.parent_path(), tmp.path());
    auto written = platform::audio::decodeAudioFile(url);
    // All three buffers are in the file, 3 x 1024 = 3072 frames, so the stop cut nothing off.
    EXPECT_EQ(written.frameLength(), 3 * 1024u);
    EXPECT_FALSE(recorder->isRecording.get());
    EXPECT_EQ(recorder->recordingFormat(), std::nullopt);

    recorder->startRecording();
    capture(buffers);
    auto files = temporaryFiles();
    // One file is the kept recording and the other the one under way. Seeing both here shows that
    // the cancel deleted a file that existed.
    ASSERT_EQ(files.size(), 2u);
    recorder->cancelRecording();
    EXPECT_EQ(temporaryFiles(), std::vector<std::filesystem::path>{url});
    EXPECT_EQ(recorder->duration.get(), 0.0);
    EXPECT_EQ(*recorder->audioLevels, std::vector<double>(50, 0.0));
}

TEST_F(RecorderFixture, GainReachesChannelZeroOfTheFileAndTheHandlerOnly) {
    engines.format = {48'000, 2};
    makeRecorder();
    recorder->startRecording();
    std::vector<std::vector<float>> channel0;
    // Runs on the thread that capture() starts. `channel0` needs no lock because capture() joins
    // that thread before the test reads it.
    recorder->setAudioBufferHandler([&](const platform::audio::PcmBuffer& b) {
        channel0.emplace_back(b.channel(0), b.channel(0) + b.frameLength());
    });
    // A quiet stereo input: channel 0 is raised, channel 1 is written as captured.
    std::vector<platform::audio::PcmBuffer> buffers;
    for (int i = 0; i < 4; ++i) buffers.push_back(constantBuffer({48'000, 2}, 1024, 0.02f));
    capture(buffers);
    auto url = recorder->stopRecording();
    auto written = platform::audio::decodeAudioFile(url);
    ASSERT_EQ(written.frameLength(), 4 * 1024u);
    // The gain climbs from buffer to buffer instead of jumping to its final value: 0.02 becomes
    // about 0.0392, then 0.0547, then 0.0673. One frame per buffer is sampled, for example frame 1
    // x 1024 + 5 = 1029 for the second. The fourth buffer's gain is not checked.
    const float gains[] = {1.961f, 2.737f, 3.364f};
    for (int b = 0; b < 3; ++b) {
        EXPECT_NEAR(written.channel(0)[b * 1024 + 5], 0.02f * gains[b], 1e-4) << b;
        EXPECT_NEAR(channel0[b][5], 0.02f * gains[b], 1e-4) << b;
    }
    // Exact equality, unlike the tolerance used for channel 0: no gain may touch these samples on
    // their way to the file.
    for (std::size_t i = 0; i < written.frameLength(); ++i)
        ASSERT_EQ(written.channel(1)[i], 0.02f) << i;
}

TEST_F(RecorderFixture, LevelsAreComputedOnCaptureAndPublishedOnTheMainThread) {
    recorder->startRecording();
    std::vector<platform::audio::PcmBuffer> buffers{constantBuffer({48'000, 1}, 1024, 0.36f)};
    capture(buffers);
    EXPECT_EQ(*recorder->audioLevels, std::vector<double>(50, 0.0));  // not yet: posted to main
    loop.drain();
    // The expected level is about 0.2857, and it is the same in every bar because the input is
    // constant.
    for (double v : *recorder->audioLevels) EXPECT_NEAR(v, 0.4 * 3.0 / 4.2, 1e-5);

    // A buffer without channels is neither metered, written nor handed on.
    int handed = 0;
    recorder->setAudioBufferHandler([&](const platform::audio::PcmBuffer&) { ++handed; });
    platform::audio::PcmBuffer nothing;
    // Delivered directly on the test's own thread, so `handed` can be a plain int.
    engine().deliver(nothing);
    loop.drain();
    EXPECT_EQ(handed, 0);
    recorder->cancelRecording();
}

TEST_F(RecorderFixture, DurationAdvancesInTenthsAndEndsWithTheExactTime) {
    recorder->startRecording();
    // Three whole tenths have passed, so the published value is 0.3 and not 0.35.
    loop.advance(0.35);
    EXPECT_NEAR(recorder->duration.get(), 0.3, 1e-9);
    loop.advance(0.9);
    // The clock stands at 0.35 + 0.9 = 1.25 s. The last tick would have shown 1.2, so the stop
    // must publish the elapsed time itself.
    recorder->stopRecording();
    EXPECT_NEAR(recorder->duration.get(), 1.25, 1e-9);
    loop.advance(1);  // the timer has stopped
    EXPECT_NEAR(recorder->duration.get(), 1.25, 1e-9);
}

TEST_F(RecorderFixture, ACaptureFailurePublishesTheError) {
    recorder->startRecording();
    // The failure comes from the engine while a recording is running. The error can be read
    // straight afterwards, without draining the loop, and the next start must clear it.
    engine().fail(platform::audio::AudioError(platform::audio::AudioError::Kind::deviceRemoved,
                                              "USB Microphone"));
    ASSERT_TRUE(recorder->error.get().has_value());
    EXPECT_EQ(recorder->error.get()->kind, AudioRecorderError::Kind::recordingFailed);
    recorder->cancelRecording();
    recorder->startRecording();
    EXPECT_EQ(recorder->error.get(), std::nullopt);
    recorder->cancelRecording();
}

TEST_F(RecorderFixture, TheBufferHandlerIsHandedOverWhileTheCaptureThreadDelivers) {
    // The capture thread delivers without pause while the main thread hands the buffer handler
    // from one stream to the next, each old stream clearing its own token only after its
    // successor was installed (as a stream's termination does), and then the recording stops.
    // Built with ThreadSanitizer too, where any unsynchronised access fails the run.
    constexpr int kHandlers = 50;
    std::array<std::atomic<int>, kHandlers> received{};
    std::atomic<int> lastCalled{-1};
    std::atomic<bool> calledAnOlderHandler{false};
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0}, attempts{0};
    std::mutex mutex;
    std::condition_variable changed;
    // The counters are atomics changed outside the mutex. Taking and releasing it before notifying
    // closes the gap in which a waiter has found its condition false but is not yet asleep;
    // without that the wake-up could be lost.
    auto notify = [&] {
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    };
    // Waits for the capture thread; the bound only ends a run that would otherwise hang.
    auto waitFor = [&](auto done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), done);
    };
    auto handler = [&](int n) {
        return [&, n](const platform::audio::PcmBuffer&) {
            ++received[static_cast<std::size_t>(n)];
            // exchange() returns the handler that ran before this one. If handler 4 has run and
            // handler 3 is called again, 4 > 3 sets the flag.
            if (lastCalled.exchange(n) > n) calledAnOlderHandler = true;
            notify();
        };
    };

    recorder->startRecording();
    std::thread capture([&] {
        auto buffer = constantBuffer({48'000, 1}, 1024, 0.1f);
        while (!stop) {
            auto copy = buffer;
            // `delivered` counts only the buffers the engine's tap took, while `attempts` counts
            // every round. `delivered` goes up first, so whoever sees a round in `attempts` also
            // sees its delivery.
            if (engine().deliver(copy)) ++delivered;
            ++attempts;
            notify();
        }
    });
    // A failed ASSERT returns early, and destroying a thread that is still joinable ends the
    // process. Declared after `capture`, this object is destroyed first, so it stops and joins the
    // thread while the locals it uses still exist.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } join{stop, capture};

    auto previous = recorder->setAudioBufferHandler(handler(0));
    // Waits until the handler has really been called, so each one sees at least one buffer before
    // the next takes over.
    ASSERT_TRUE(waitFor([&] { return received[0] > 0; }));
    for (int n = 1; n < kHandlers; ++n) {
        auto token = recorder->setAudioBufferHandler(handler(n));
        recorder->clearAudioBufferHandler(previous);  // stale: leaves the new handler in place
        previous = token;
        ASSERT_TRUE(waitFor([&] { return received[static_cast<std::size_t>(n)] > 0; }))
            << "handler " << n;
        EXPECT_TRUE(recorder->hasAudioBufferHandler());
        // Deliveries post their levels to the main thread, and draining in each round keeps that
        // queue from growing throughout the test.
        loop.drain();
    }

    auto url = recorder->stopRecording();
    // The last token was never cleared, so it is the stop itself that removes the handler.
    EXPECT_FALSE(recorder->hasAudioBufferHandler());
    // A delivery taken just before the stop is counted by the capture thread just after it:
    // two attempts later every count from before the stop is in.
    const int attemptsAtStop = attempts;
    ASSERT_TRUE(waitFor([&] { return attempts > attemptsAtStop + 1; }));
    const int handedAtStop = [&] {
        int sum = 0;
        for (auto& r : received) sum += r;
        return sum;
    }();
    const int deliveredAtStop = delivered;
    // The capture thread goes on trying; nothing reaches the file or a handler any more.
    ASSERT_TRUE(waitFor([&] { return attempts > attemptsAtStop + 100; }));
    // Stopped and joined by hand so that the counters are final for the checks below; `join` then
    // finds nothing left to join.
    stop = true;
    capture.join();
    loop.drain();

    EXPECT_FALSE(calledAnOlderHandler);  // a handler never ran after its successor had
    int handed = 0;
    for (auto& r : received) handed += r;
    EXPECT_EQ(handed, handedAtStop);
    EXPECT_EQ(delivered.load(), deliveredAtStop);
    // The capture thread was already delivering before handler 0 was installed. Those buffers
    // count as delivered and reach the file but no handler, so the two sums need not be equal.
    EXPECT_LE(handed, deliveredAtStop);
    // Every buffer the tap took reached the file, whichever handler was installed.
    EXPECT_EQ(platform::audio::decodeAudioFile(url).frameLength(),
              static_cast<std::size_t>(deliveredAtStop) * 1024u);
}
