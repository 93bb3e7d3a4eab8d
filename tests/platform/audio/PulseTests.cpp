// Capture, devices and playback against a private PulseAudio daemon whose microphone is a
// pipe source fed in real time with a known tone, and whose speaker is a null sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "AudioTestSupport.h"
#include "platform/audio/AudioDeviceService.h"
#include "platform/audio/AudioFileReader.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/AudioPlayer.h"
#include "platform/audio/CaptureStream.h"
#include "platform/audio/DuplexStream.h"
#include "runtime/MainExecutor.h"

namespace velto::platform::audio {
namespace {

using namespace std::chrono_literals;
using test::PulseTestServer;
using test::rms;
using test::TempDir;
using test::zeroCrossingFrequency;

constexpr const char* kMic = "velto_test_mic";
// PulseAudio names the monitor of a sink after the sink, with .monitor added; recording from it
// hears what the speaker plays.
constexpr const char* kSpeakerMonitor = "velto_test_speaker.monitor";
// An upper bound, not a pause: the waits return as soon as their condition holds, so only a
// failing test spends all of it.
constexpr auto kWait = 10s;

// The daemon is shared by the tests of this executable, so a test that loads modules or moves the
// default source has to put things back. The executor is new for each test, and the test drives it
// itself with runUntil and drain.
class PulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from here with server_ still null. gtest then leaves out the test body,
        // but a derived SetUp goes on and must check IsSkipped() before it uses the server.
        if (auto reason = PulseTestServer::unavailableReason()) GTEST_SKIP() << *reason;
        server_ = &PulseTestServer::shared();
    }
    PulseServerOptions options() const { return server_->options(); }
    PulseTestServer& server() { return *server_; }

    rt::ManualMainExecutor executor_;

private:
    PulseTestServer* server_ = nullptr;
};

// Collects capture buffers (copies) from the capture thread.
class Recording {
public:
    void attach(CaptureStream& stream) {
        // The handler keeps a pointer to this recording, so the stream must have stopped
        // delivering before the recording is destroyed.
        stream.setBufferHandler([this](PcmBuffer& buffer) {
            std::lock_guard lock(m_);
            buffers_.push_back(buffer);
            threads_.insert(std::this_thread::get_id());
            cv_.notify_all();
        });
    }
    // Counts every buffer since attach, not only new ones; to wait for eight more, pass count() +
    // 8.
    bool waitFor(std::size_t count) {
        return waitUntil([count](const std::vector<PcmBuffer>& b) { return b.size() >= count; });
    }
    // Returns false if the condition still fails after kWait. `done` runs with m_ held, so it must
    // look only at the vector it is given: calling count() or buffers() from it would lock m_
    // twice.
    bool waitUntil(const std::function<bool(const std::vector<PcmBuffer>&)>& done) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kWait, [&] { return done(buffers_); });
    }
    std::vector<PcmBuffer> buffers() {
        std::lock_guard lock(m_);
        // A copy, so a test can examine it while the capture thread goes on adding buffers.
        return buffers_;
    }
    std::set<std::thread::id> threads() {
        std::lock_guard lock(m_);
        return threads_;
    }
    std::size_t count() {
        std::lock_guard lock(m_);
        return buffers_.size();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<PcmBuffer> buffers_;
    std::set<std::thread::id> threads_;
};

// --- capture -------------------------------------------------------------------------------

class CaptureOfTheTestMicrophone : public PulseTest,
                                   public ::testing::WithParamInterface<const char*> {};

TEST_P(CaptureOfTheTestMicrophone, DeliversTheFeedsToneInBuffersOf1024Frames) {
    // What the daemon feeds: the loop file, read with our own reader.
    PcmBuffer fed = decodeAudioFile(server().micWav());
    // Measured from the file itself, so the captured sound is compared with what was really fed
    // and not with nominal figures.
    double fedFrequency = zeroCrossingFrequency(fed.samples(0), fed.sampleRate());
    double fedLevel = rms(fed.samples(0));
    ASSERT_NEAR(fedFrequency, 440, 0.5);

    CaptureStream capture(options(), &executor_);
    Recording recording;
    recording.attach(capture);
    capture.prepare();
    EXPECT_FALSE(capture.isRunning()) << "prepared, not started";
    AudioFormat format = capture.start({GetParam(), 1024});
    EXPECT_EQ(format, (AudioFormat{48000, 1})) << "the source's native rate and channel count";
    EXPECT_EQ(capture.format(), format);
    EXPECT_TRUE(capture.isRunning());
    ASSERT_TRUE(recording.waitFor(24));  // half a second
    capture.stop();
    EXPECT_FALSE(capture.isRunning());
    // Taken after the stop, as the baseline for the restart check below: the recording keeps its
    // old buffers, so only a higher count proves new ones.
    std::size_t atStop = recording.count();

    auto buffers = recording.buffers();
    auto threads = recording.threads();
    EXPECT_EQ(threads.size(), 1u) << "one capture thread";
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        SCOPED_TRACE("buffer " + std::to_string(i));
        ASSERT_EQ(buffers[i].frameLength(), 1024u);
        ASSERT_EQ(buffers[i].format(), format);
        if (i < 2) continue;  // the stream may open on a partial fragment
        // The margin is wider than for the whole file because 1024 frames last only 21.3 ms, about
        // 9.4 periods of 440 Hz, and few crossings give a coarser reading.
        EXPECT_NEAR(zeroCrossingFrequency(buffers[i].samples(0), 48000), fedFrequency, 8.0);
        EXPECT_NEAR(rms(buffers[i].samples(0)), fedLevel, 0.02);
    }

    // A restart opens the same source again and delivers again.
    EXPECT_EQ(capture.restart(), format);
    ASSERT_TRUE(recording.waitFor(atStop + 4));
    capture.stop();
}

// The empty name asks for the default source, which has to deliver the same tone as the named
// microphone. The test name comes from the first character, which is the terminating zero for an
// empty string.
INSTANTIATE_TEST_SUITE_P(Sources, CaptureOfTheTestMicrophone, ::testing::Values(kMic, ""),
                         [](const auto& info) { return *info.param ? "named" : "default"; });

TEST_F(PulseTest, CaptureOfAnUnknownSourceIsDeviceNotFound) {
    CaptureStream capture(options(), &executor_);
    // Caught by hand instead of with EXPECT_THROW, so that both the kind and the user-visible text
    // can be checked.
    try {
        capture.start({"no_such_microphone"});
        FAIL() << "started";
    } catch (const AudioError& e) {
        EXPECT_EQ(e.kind, AudioError::Kind::deviceNotFound);
        EXPECT_EQ(e.description(), "The audio device \"no_such_microphone\" was not found.");
    }
    EXPECT_FALSE(capture.isRunning());
}

TEST_F(PulseTest, UnpluggingTheCapturedSourceEndsTheStreamWithAnErrorOnTheMainExecutor) {
    // Rate and channel count differ from the 48000 Hz mono test microphone, so the format check
    // below fails if the wrong source was opened.
    std::uint32_t module = server().loadModule(
        "module-null-source",
        "source_name=velto_test_usb_mic rate=44100 channels=2 description=\"USB Microphone\"");
    CaptureStream capture(options(), &executor_);
    Recording recording;
    recording.attach(capture);
    std::optional<AudioError> error;
    std::thread::id errorThread;
    // Writes plain locals without a lock. That holds only because the handler runs inside runUntil
    // on the test's own thread, which is checked below.
    capture.setErrorHandler([&](const AudioError& e) {
        error = e;
        errorThread = std::this_thread::get_id();
    });
    EXPECT_EQ(capture.start({"velto_test_usb_mic"}), (AudioFormat{44100, 2}));
    // Makes sure the stream is delivering before its source is taken away.
    ASSERT_TRUE(recording.waitFor(2));

    server().unloadModule(module);
    ASSERT_TRUE(executor_.runUntil([&] { return error.has_value(); }, kWait));
    EXPECT_EQ(error->kind, AudioError::Kind::deviceRemoved);
    EXPECT_EQ(error->description(), "The audio device \"USB Microphone\" was disconnected.");
    EXPECT_EQ(errorThread, std::this_thread::get_id());
    EXPECT_FALSE(capture.isRunning());
    // A stream that ended by itself reports no format, just as it reports that it is not running.
    EXPECT_FALSE(capture.format());
}

// A capture that follows the default source is moved by the server when its microphone goes:
// to the next microphone, where it goes on in its own format; with no microphone left, to the
// monitor of the speaker, which would record what the computer plays as dictation.
TEST_F(PulseTest, ADefaultCaptureMovesToTheNextMicrophoneAndEndsWhenOnlyAMonitorIsLeft) {
    // Six channels at 44100 Hz match neither the test microphone nor its rate, so a stream that
    // took on the format of its new source would be noticed.
    std::uint32_t usb = server().loadModule(
        "module-null-source",
        "source_name=velto_test_usb_mic rate=44100 channels=6 description=\"USB Microphone\"");
    AudioDeviceService devices(options(), &executor_);
    // Made the default first, because the capture below starts with an empty name and follows
    // whatever the default is.
    devices.setDefaultInputDevice(stableDeviceId("velto_test_usb_mic"));
    CaptureStream capture(options(), &executor_);
    Recording recording;
    recording.attach(capture);
    std::optional<AudioError> error;
    capture.setErrorHandler([&](const AudioError& e) { error = e; });
    const AudioFormat format{44100, 6};
    ASSERT_EQ(capture.start({""}), format);
    ASSERT_TRUE(recording.waitFor(2));

    server().unloadModule(usb);
    // The tone of the next microphone arrives, in the format the capture started with.
    ASSERT_TRUE(recording.waitUntil([&](const std::vector<PcmBuffer>& b) {
        // A null source delivers only silence, so a level above 0.05 has to come from the other
        // microphone. The format is checked in the same step because the move must not change it.
        return !b.empty() && b.back().format() == format && rms(b.back().samples(0)) > 0.05;
    }));
    ASSERT_TRUE(recording.waitFor(recording.count() + 8));
    // Errors arrive through the executor, so one that is already queued has to be delivered before
    // its absence means anything.
    executor_.drain();
    // The message part is evaluated only when the check fails, and then `error` holds a value.
    EXPECT_FALSE(error) << error->description();
    EXPECT_TRUE(capture.isRunning());

    // Removes the last real microphone; only the monitor of the speaker is left for the server to
    // move the stream to.
    server().unloadModule(server().moduleOfSource(kMic));
    // The result is kept and asserted only after the restart. An ASSERT here would leave the test
    // at once, and the tests after it would have no microphone.
    bool ended = executor_.runUntil([&] { return error.has_value(); }, kWait);
    capture.stop();
    server().restart();  // the test microphone back for the other tests
    ASSERT_TRUE(ended) << "still recording the speaker's monitor";
    EXPECT_EQ(error->kind, AudioError::Kind::deviceRemoved);
    EXPECT_EQ(error->description(),
              "The audio device \"Velto Test Microphone\" was disconnected.");
    EXPECT_FALSE(capture.isRunning());
}

TEST_F(PulseTest, TheHandlerCanStopTheCaptureItRunsIn) {
    CaptureStream capture(options(), &executor_);
    std::atomic<int> calls{0};
    std::mutex m;
    std::condition_variable cv;
    bool stopReturned = false;
    capture.setBufferHandler([&](PcmBuffer&) {
        // Counts every call but acts on the third alone, so a buffer delivered after the stop
        // would raise the count to 4 and fail the last check.
        if (++calls != 3) return;
        // Runs on the thread that a stop from outside would wait for. If stop() waited for the
        // handler here, it would never return, and the wait below would time out.
        capture.stop();
        std::lock_guard lock(m);
        stopReturned = true;
        cv.notify_all();
    });
    capture.start({kMic});
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return stopReturned; }));
    lock.unlock();
    EXPECT_FALSE(capture.isRunning());
    capture.stop();  // waits out anything still in flight
    EXPECT_EQ(calls, 3) << "no buffer after the stop from inside the handler";
}

// --- devices -------------------------------------------------------------------------------

TEST_F(PulseTest, InputsHaveStableIdsDefaultFlagsAndNoMonitors) {
    AudioDeviceService devices(options(), &executor_);
    auto inputs = devices.inputDevices();
    ASSERT_FALSE(inputs.empty());
    for (const auto& d : inputs) {
        // The id has to follow from the source name alone, which is what lets it stay the same
        // from one run to the next.
        EXPECT_EQ(d.id, stableDeviceId(d.sourceName));
        // PulseAudio also lists a monitor source for each sink, so the test speaker's would show
        // up here if the service did not filter it.
        EXPECT_EQ(d.sourceName.find(".monitor"), std::string::npos) << d.sourceName;
    }
    auto mic = devices.inputDevice(stableDeviceId(kMic));
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->name, "Velto Test Microphone");
    EXPECT_TRUE(mic->isDefault);
    EXPECT_EQ(mic->nativeFormat, (AudioFormat{48000, 1}));
    // Compares whole devices, so the default query must return the same fields as the lookup by
    // id.
    EXPECT_EQ(devices.defaultInputDevice(), mic);

    auto speaker = devices.defaultOutputDevice();
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->sinkName, "velto_test_speaker");
    EXPECT_EQ(speaker->name, "Velto Test Speaker");
    EXPECT_EQ(speaker->id, stableDeviceId("velto_test_speaker"));
}

TEST(StableDeviceId, IsThe32BitFnv1aOfTheNameAndNeverZero) {
    // Pinned: ids are stored in the user's settings, so the function may never change.
    EXPECT_EQ(stableDeviceId(""), 2166136261u);
    // One round worked out: the starting value 0x811c9dc5 XOR 0x61 is 0x811c9da4, and that times
    // 0x01000193, cut to 32 bits, is 0xe40c292c.
    EXPECT_EQ(stableDeviceId("a"), 0xe40c292cu);
    EXPECT_EQ(stableDeviceId("foobar"), 0xbf9cf968u);
    // Two microphones of the same model differ in one character of their names and still need
    // separate ids.
    EXPECT_NE(stableDeviceId("alsa_input.usb-Mic_1-00.mono-fallback"),
              stableDeviceId("alsa_input.usb-Mic_2-00.mono-fallback"));
}

TEST_F(PulseTest, ObserversSeePluggedInputsAndDefaultChangesOnTheMainExecutor) {
    AudioDeviceService devices(options(), &executor_);
    std::vector<AudioDeviceEvent> events;
    std::set<std::thread::id> threads;
    // No lock guards `events`: the observer runs only while this thread drives the executor, and
    // the set of thread ids proves it at the end.
    auto subscription = devices.observe([&](const AudioDeviceEvent& e) {
        events.push_back(e);
        threads.insert(std::this_thread::get_id());
    });
    const std::uint32_t usbId = stableDeviceId("velto_test_usb_mic");
    // Searches the whole list, which is never cleared, so a kind that was seen before returns true
    // at once. Each kind is therefore waited for only the first time it is expected.
    auto sawEvent = [&](AudioDeviceEvent::Kind kind) {
        return executor_.runUntil(
            [&] {
                for (auto& e : events)
                    if (e.kind == kind) return true;
                return false;
            },
            kWait);
    };

    std::uint32_t module =
        server().loadModule("module-null-source", "source_name=velto_test_usb_mic");
    ASSERT_TRUE(sawEvent(AudioDeviceEvent::Kind::inputAdded));
    EXPECT_EQ(events.back(),
              (AudioDeviceEvent{AudioDeviceEvent::Kind::inputAdded, usbId, "velto_test_usb_mic"}));
    auto usb = devices.inputDevice(usbId);
    ASSERT_TRUE(usb);
    // Plugging in a device must not make it the default.
    EXPECT_FALSE(usb->isDefault);

    devices.setDefaultInputDevice(usbId);
    ASSERT_TRUE(sawEvent(AudioDeviceEvent::Kind::defaultInputChanged));
    EXPECT_EQ(events.back(), (AudioDeviceEvent{AudioDeviceEvent::Kind::defaultInputChanged, usbId,
                                               "velto_test_usb_mic"}));
    EXPECT_TRUE(devices.inputDevice(usbId)->isDefault);
    EXPECT_FALSE(devices.inputDevice(stableDeviceId(kMic))->isDefault);

    server().unloadModule(module);
    ASSERT_TRUE(sawEvent(AudioDeviceEvent::Kind::inputRemoved));
    AudioDeviceEvent removed{AudioDeviceEvent::Kind::inputRemoved, usbId, "velto_test_usb_mic"};
    // Searched for instead of taken from the end: the removed source was the default, so a change
    // of default may be reported around the same time.
    EXPECT_NE(std::find(events.begin(), events.end(), removed), events.end());
    EXPECT_FALSE(devices.inputDevice(usbId));
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

    // The server falls back to another source; put the test microphone back for the others.
    devices.setDefaultInputDevice(stableDeviceId(kMic));
    // The device is gone, so its id no longer names anything that could become the default.
    EXPECT_THROW(devices.setDefaultInputDevice(usbId), AudioError);

    // After the subscription ends, nothing more is delivered.
    subscription.cancel();
    // Delivers whatever was queued before the cancel, so that the count taken next is a fair
    // baseline.
    executor_.drain();
    std::size_t before = events.size();
    module = server().loadModule("module-null-source", "source_name=velto_test_usb_mic");
    devices.inputDevices();  // a round trip, so the server has announced the new source
    executor_.drain();
    EXPECT_EQ(events.size(), before);
    // The server is shared, so the extra source must not stay behind for later tests.
    server().unloadModule(module);
}

TEST_F(PulseTest, IdsSurviveARestartOfTheSoundServer) {
    AudioDeviceService devices(options(), &executor_);
    std::vector<AudioDeviceEvent::Kind> kinds;
    auto subscription =
        devices.observe([&](const AudioDeviceEvent& e) { kinds.push_back(e.kind); });
    // Pairs in a set, so the comparison does not depend on the order in which the server lists its
    // devices.
    auto idsOf = [](const std::vector<InputDevice>& list) {
        std::set<std::pair<std::uint32_t, std::string>> ids;
        for (auto& d : list) ids.insert({d.id, d.sourceName});
        return ids;
    };
    auto before = idsOf(devices.inputDevices());

    server().restart();
    ASSERT_TRUE(executor_.runUntil(
        [&] {
            return std::count(kinds.begin(), kinds.end(),
                              AudioDeviceEvent::Kind::serverReconnected) > 0;
        },
        kWait));
    auto lost = std::find(kinds.begin(), kinds.end(), AudioDeviceEvent::Kind::serverLost);
    auto back = std::find(kinds.begin(), kinds.end(), AudioDeviceEvent::Kind::serverReconnected);
    // If no loss was announced, `lost` is the end of the list and lies after `back`, so this check
    // fails in that case too.
    EXPECT_LT(lost, back) << "the loss is announced before the return";
    EXPECT_EQ(idsOf(devices.inputDevices()), before);

    // This service has seen nothing of the earlier run, so equal ids show that they don't depend
    // on state kept in memory.
    AudioDeviceService fresh(options(), &executor_);  // as after an application restart
    EXPECT_EQ(idsOf(fresh.inputDevices()), before);
}

// Uses no fixture, so it runs even where no test daemon is available.
TEST(AudioDeviceService, WithoutAServerQueriesFailClearly) {
    PulseServerOptions nowhere;
    nowhere.server = "unix:/nonexistent/velto/native";
    nowhere.timeout = 2s;
    AudioDeviceService devices(nowhere, nullptr);
    try {
        devices.inputDevices();
        FAIL() << "listed devices without a server";
    } catch (const AudioError& e) {
        EXPECT_EQ(e.kind, AudioError::Kind::serverUnavailable);
        // rfind with position 0 matches only at the start, so this tests for a prefix; the reason
        // in the parentheses is left open.
        EXPECT_EQ(e.description().rfind("The sound server is not available (", 0), 0u)
            << e.description();
    }
}

// --- conversation audio --------------------------------------------------------------------

// A headset unplugged during a conversation: whichever of its two devices goes, both streams
// stop and the error names the device that went, as a person knows it.
struct UnpluggedDuringAConversation {
    bool speaker;
    const char* expected;
};
class DuplexUnplug : public PulseTest,
                     public ::testing::WithParamInterface<UnpluggedDuringAConversation> {};

TEST_P(DuplexUnplug, EndsBothStreamsWithTheDeviceItLost) {
    // Sink and source are loaded as two modules, so that either one can be unplugged while the
    // other stays.
    std::uint32_t sink = server().loadModule(
        "module-null-sink",
        "sink_name=velto_test_headset norewinds=1 sink_properties=device.description=Headset");
    std::uint32_t source = server().loadModule(
        "module-null-source", "source_name=velto_test_headset_mic description=\"Headset Mic\"");
    DuplexStream duplex(options());
    // Guards `blocks`, `error` and `lost`, which the handlers write while the test thread waits on
    // them.
    std::mutex m;
    std::condition_variable cv;
    std::optional<AudioError> error;
    std::optional<DuplexStream::Side> lost;
    DuplexOptions o;
    o.sourceName = "velto_test_headset_mic";
    o.sinkName = "velto_test_headset";
    int blocks = 0;
    duplex.start(
        o,
        [&](std::span<const float>) {
            std::lock_guard lock(m);
            ++blocks;
            cv.notify_all();
        },
        [](std::span<float>) {},
        [&](const AudioError& e, DuplexStream::Side side) {
            std::lock_guard lock(m);
            error = e;
            lost = side;
            cv.notify_all();
        });
    {
        std::unique_lock lock(m);
        // Both streams have to be running before a device goes, or the test would check a failed
        // start instead of an unplugging.
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return blocks >= 5; })) << "the streams run";
    }

    // The parameter picks the device to lose; the other one is unloaded at the end, so the second
    // case can load both names again.
    server().unloadModule(GetParam().speaker ? sink : source);
    {
        // The scope releases the mutex before duplex.stop() is called, so a handler still waiting
        // for it can finish.
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return error.has_value(); }));
        EXPECT_EQ(error->kind, AudioError::Kind::deviceRemoved);
        EXPECT_EQ(error->description(), GetParam().expected);
        EXPECT_EQ(lost, GetParam().speaker ? DuplexStream::Side::playback
                                           : DuplexStream::Side::capture);
    }
    EXPECT_FALSE(duplex.isRunning());
    // Stopping a duplex that has already ended must be harmless. It also ends the handlers while
    // the locals they refer to still exist: those are declared after `duplex` and so are destroyed
    // before it.
    duplex.stop();
    server().unloadModule(GetParam().speaker ? source : sink);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DuplexUnplug,
    ::testing::Values(
        UnpluggedDuringAConversation{true, "The audio device \"Headset\" was disconnected."},
        UnpluggedDuringAConversation{false, "The audio device \"Headset Mic\" was disconnected."}),
    [](const auto& info) { return info.param.speaker ? "speaker" : "microphone"; });

// --- playback ------------------------------------------------------------------------------

bool isLoud(const PcmBuffer& b) {
    // Low enough to count buffers the tone only touches: at amplitude 0.5 its rms is 0.354, so
    // about 2% of a buffer, some 20 of 1024 frames, is enough.
    return rms(b.samples(0)) > 0.05;
}

std::size_t loudCount(const std::vector<PcmBuffer>& buffers) {
    return static_cast<std::size_t>(std::count_if(buffers.begin(), buffers.end(), isLoud));
}

// What the speaker's monitor heard while a tone file played.
struct Heard {
    // loudSeconds() takes each buffer as 1024 frames at 48 kHz, so the recording must have that
    // shape: 47 loud buffers read as 47 * 1024 / 48000, about 1.003 s.
    std::vector<PcmBuffer> buffers;
    // Seconds of buffers louder than silence, and the frequency heard in them.
    double loudSeconds() const { return static_cast<double>(loudCount(buffers)) * 1024 / 48000; }
    // Uses a stricter limit than isLoud: 0.2 needs tone in about a third of the buffer, which
    // drops the edge buffers with too little tone to measure.
    std::vector<double> loudFrequencies() const {
        std::vector<double> out;
        for (auto& b : buffers)
            if (rms(b.samples(0)) > 0.2) out.push_back(zeroCrossingFrequency(b.samples(0), 48000));
        return out;
    }
};

class Playback : public PulseTest {
protected:
    void SetUp() override {
        PulseTest::SetUp();
        // The skip in the base class returns only from the base SetUp. Without this line,
        // options() would go through a null server pointer.
        if (IsSkipped()) return;
        player_ = std::make_unique<AudioPlayer>(options(), &executor_);
        // Called through the executor on the test's thread, so `ends_` moves only while a test is
        // inside runUntil or drain, and needs no lock.
        player_->setEndHandler([this] {
            ++ends_;
            endThread_ = std::this_thread::get_id();
        });
    }

    // A mono 48 kHz file: each (frequency, seconds) piece in turn.
    std::filesystem::path writeTones(const std::string& name,
                                     std::vector<std::pair<double, double>> pieces) {
        // Every piece starts at phase zero, and the length of the file is the sum of the pieces:
        // {440, 1.0} and {880, 1.0} make two seconds.
        auto path = dir_ / name;
        AudioFileWriter writer(path, {AudioFileType::wav, {48000, 1}, PcmEncoding::float32});
        for (auto [frequency, seconds] : pieces)
            writer.write(test::toneBuffer(frequency, {48000, 1}, seconds, 0.5f));
        // Completes the file before its path is handed to a player.
        writer.finish();
        return path;
    }

    // Plays to the end and returns what the speaker's monitor heard.
    Heard playToTheEnd() {
        CaptureStream monitor(options(), &executor_);
        Recording recording;
        recording.attach(monitor);
        // Started before the player, so the beginning of the tone is not missed.
        monitor.start({kSpeakerMonitor});
        // Waits for one more end than before instead of a fixed number, so it also works in a test
        // that has already played something.
        int endsBefore = ends_;
        player_->play();
        EXPECT_TRUE(executor_.runUntil([&] { return ends_ > endsBefore; }, kWait))
            << "no end of file";
        // Let the monitor catch the stream's last blocks.
        recording.waitFor(recording.count() + 8);
        monitor.stop();
        return Heard{recording.buffers()};
    }

    // Declared before the player and so destroyed after it: the files outlive the player that
    // reads them.
    TempDir dir_;
    std::unique_ptr<AudioPlayer> player_;
    int ends_ = 0;
    std::thread::id endThread_;
};

TEST_F(Playback, PlaysAFileToItsEndAndKeepsTheOutputRunningMeanwhile) {
    auto path = writeTones("short.wav", {{440, 0.6}});
    player_->load(path);
    EXPECT_TRUE(player_->isLoaded());
    EXPECT_NEAR(player_->duration(), 0.6, 1e-3);
    // Loading alone must neither move the position nor start the sound.
    EXPECT_EQ(player_->currentTime(), 0);
    EXPECT_FALSE(player_->isPlaying());

    AudioDeviceService devices(options(), &executor_);
    // Also relies on earlier tests having left no stream on the shared speaker.
    EXPECT_FALSE(devices.isOutputRunning());
    EXPECT_FALSE(devices.isAnyOutputRunning());
    CaptureStream monitor(options(), &executor_);
    Recording heard;
    heard.attach(monitor);
    monitor.start({kSpeakerMonitor});
    player_->play();
    EXPECT_TRUE(player_->isPlaying());
    // Waits for sound at the monitor and not just for isPlaying(), so the queries below run while
    // the server really has a stream.
    ASSERT_TRUE(heard.waitUntil([](auto& b) { return loudCount(b) >= 2; }));
    EXPECT_TRUE(devices.isOutputRunning());
    EXPECT_TRUE(devices.isAnyOutputRunning());
    EXPECT_GT(player_->currentTime(), 0.0);
    ASSERT_TRUE(executor_.runUntil([&] { return ends_ > 0; }, kWait));
    monitor.stop();
    EXPECT_EQ(endThread_, std::this_thread::get_id());
    EXPECT_FALSE(player_->isPlaying());
    // Exact on purpose: at the end the position is the duration itself, not an estimate a few
    // frames short of it.
    EXPECT_EQ(player_->currentTime(), player_->duration());
    // The server idles the sink once it has processed the stream's removal (each query is a
    // round trip to it).
    bool idle = false;
    for (auto until = std::chrono::steady_clock::now() + kWait;
         !idle && std::chrono::steady_clock::now() < until;)
        idle = !devices.isOutputRunning();
    EXPECT_TRUE(idle);

    // Play after the end starts over.
    player_->play();
    EXPECT_TRUE(player_->isPlaying());
    // The file lasts 0.6 s, so a position that had stayed at the end would fail here.
    EXPECT_LT(player_->currentTime(), 0.2);
    ASSERT_TRUE(executor_.runUntil([&] { return ends_ == 2; }, kWait));
}

// A play stopped at once (the history window started another recording, or closed the player)
// ends its stream even while the server is still making it: none is left on the server, silent
// and keeping the output running as if something played.
TEST_F(Playback, AStreamStoppedWhileTheServerMakesItIsRemoved) {
    player_->load(writeTones("tone.wav", {{440, 5}}));
    AudioDeviceService devices(options(), &executor_);
    // How far the server has got with a stream differs from round to round, so several rounds give
    // a leftover more chances to show.
    for (int i = 0; i < 5; ++i) {
        player_->play();
        player_->pause();
        player_->seek(0);  // drops the stream; the next play makes a new one
    }
    bool idle = false;
    for (auto until = std::chrono::steady_clock::now() + kWait;
         !idle && std::chrono::steady_clock::now() < until;)
        idle = !devices.isOutputRunning();
    EXPECT_TRUE(idle) << "a stream was left on the server";
}

struct RateCase {
    double rate;
    double fileSeconds;
};

class PlaybackRate : public Playback, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PlaybackRate, ChangesTheTempoAndKeepsThePitch) {
    auto [rate, seconds] = GetParam();
    player_->load(writeTones("tone.wav", {{440, seconds}}));
    player_->setRate(rate);
    EXPECT_EQ(player_->rate(), rate);
    Heard heard = playToTheEnd();
    // Expected playing time is file length over rate: 1.0 s at 2.0 gives 0.5 s, and 0.4 s at 0.5
    // gives 0.8 s.
    EXPECT_NEAR(heard.loudSeconds(), seconds / rate, 0.1);
    auto frequencies = heard.loudFrequencies();
    // Enough readings for a median to mean something; the shorter case, 0.5 s, fills about 23
    // buffers.
    ASSERT_GE(frequencies.size(), 5u);
    // A pitch that followed the rate would read 220 or 880 Hz in every buffer; one glitched by a
    // late sound server under load reads a few per cent off, so the pitch is judged by the median.
    for (double f : frequencies) EXPECT_NEAR(f, 440, 110);
    // Puts the median in the middle place without sorting the rest, so a few glitched buffers
    // can't shift the result as they would shift a mean.
    std::nth_element(frequencies.begin(), frequencies.begin() + frequencies.size() / 2,
                     frequencies.end());
    EXPECT_NEAR(frequencies[frequencies.size() / 2], 440, 10);
}

INSTANTIATE_TEST_SUITE_P(Rates, PlaybackRate,
                         ::testing::Values(RateCase{2.0, 1.0}, RateCase{0.5, 0.4}),
                         [](const auto& info) { return info.param.rate > 1 ? "double" : "half"; });

TEST_F(Playback, RatesAreClampedToHalfAndDouble) {
    // No file is loaded: the rate can be set beforehand, and a value out of range is clamped
    // instead of refused.
    player_->setRate(4.0);
    EXPECT_EQ(player_->rate(), AudioPlayer::maximumRate);
    player_->setRate(0.1);
    EXPECT_EQ(player_->rate(), AudioPlayer::minimumRate);
}

TEST_F(Playback, SeekIsExactAndPlaysOnFromThere) {
    // Two seconds: 440 Hz, then 880 Hz. Played from 1.5 s, only 880 Hz may be heard.
    player_->load(writeTones("two.wav", {{440, 1.0}, {880, 1.0}}));
    player_->seek(1.5);
    EXPECT_EQ(player_->currentTime(), 1.5);
    // Past the end on purpose; the next seek goes back, so that half a second is left to play.
    player_->seek(9.0);
    EXPECT_EQ(player_->currentTime(), 2.0) << "clamped to the length";
    player_->seek(1.5);

    Heard heard = playToTheEnd();
    EXPECT_NEAR(heard.loudSeconds(), 0.5, 0.1);
    auto frequencies = heard.loudFrequencies();
    ASSERT_GE(frequencies.size(), 5u);
    // No buffer holds the first tone; one glitched by a late sound server under load may read a
    // few per cent off, so the pitch itself is judged by the median.
    for (double f : frequencies) EXPECT_GT(f, 660) << "the 440 Hz part was heard";
    // The limit of 660 Hz above lies halfway between the two tones, so it tells them apart even in
    // a glitched buffer; the median then checks the pitch closely.
    std::nth_element(frequencies.begin(), frequencies.begin() + frequencies.size() / 2,
                     frequencies.end());
    EXPECT_NEAR(frequencies[frequencies.size() / 2], 880, 15);
    EXPECT_EQ(player_->currentTime(), 2.0);
}

TEST_F(Playback, PauseHoldsThePositionAndPlayResumesFromIt) {
    player_->load(writeTones("long.wav", {{440, 3.0}}));
    CaptureStream monitor(options(), &executor_);
    Recording heard;
    heard.attach(monitor);
    monitor.start({kSpeakerMonitor});
    player_->play();
    ASSERT_TRUE(heard.waitUntil([](auto& b) { return loudCount(b) >= 15; }));  // about 0.3 s
    player_->pause();
    EXPECT_FALSE(player_->isPlaying());
    double held = player_->currentTime();
    // Fifteen loud buffers are 15 * 1024 / 48000 = 0.32 s, so the position must be past 0.25 s;
    // the upper limit leaves room for a slow machine.
    EXPECT_GT(held, 0.25);
    EXPECT_LT(held, 1.5);

    // Another half second passes in silence; the position stays where it was.
    std::size_t loudAtPause = loudCount(heard.buffers());
    std::size_t seen = heard.count();
    ASSERT_TRUE(heard.waitFor(seen + 24));
    EXPECT_NEAR(player_->currentTime(), held, 0.02);
    // Allows 12 buffers, about 0.26 s, for sound that was already on its way at the pause.
    // Playback that went on would fill most of the 24 buffers waited for.
    EXPECT_LE(loudCount(heard.buffers()), loudAtPause + 12) << "sound went on after the pause";

    player_->play();
    // Counted again after play(), so the ten further loud buffers must come from the resumed sound
    // and not from before the pause.
    std::size_t loudBefore = loudCount(heard.buffers());
    ASSERT_TRUE(heard.waitUntil([&](auto& b) { return loudCount(b) >= loudBefore + 10; }));
    EXPECT_GT(player_->currentTime(), held);
    monitor.stop();
    EXPECT_EQ(ends_, 0);
}

TEST_F(Playback, AFailedLoadKeepsThePreviousFile) {
    player_->load(writeTones("kept.wav", {{440, 0.5}}));
    try {
        // The new file has to be opened successfully before the old one is let go, or the checks
        // below would find the player empty.
        player_->load(dir_ / "missing.wav");
        FAIL() << "loaded a missing file";
    } catch (const AudioError& e) {
        EXPECT_EQ(e.kind, AudioError::Kind::fileNotFound);
    }
    EXPECT_TRUE(player_->isLoaded());
    EXPECT_NEAR(player_->duration(), 0.5, 1e-3);

    player_->unload();
    EXPECT_FALSE(player_->isLoaded());
    // Without a file, play() must do nothing: it neither throws nor reports that it is playing.
    player_->play();
    EXPECT_FALSE(player_->isPlaying()) << "nothing to play";
}

}  // namespace
}  // namespace velto::platform::audio
