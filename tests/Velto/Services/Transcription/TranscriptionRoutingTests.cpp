/*
 * Tests how the live transcription client picks an engine and what it passes on from it. Batch
 * calls go through a catalogue lookup to a cloud or on-device fake, and streaming sessions go to
 * an engine whose values the test publishes by hand. The fakes write to one shared log, so tests
 * can compare the order of calls across engines. Stream events are read after the session has
 * ended, because reading an open stream would wait. The last tests cover number text and how a
 * custom mode's translation target meets the global one.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "Velto/Models/CustomMode.h"
#include "Velto/Services/Transcription/LiveTranscriptionClient.h"
#include "Velto/Services/Transcription/TranscriptionError.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/PreferenceStore.h"

namespace velto {
namespace {

using Event = StreamingEvent;
using State = ClientStreamingConnectionState;
using Conn = StreamingConnectionState;

// Everything the fakes did, in order.
struct Log {
    // Guards appending, so fakes called from different threads do not corrupt the list.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
};

// Answers with a fixed reply and logs what it was asked, so a test can see which engine ran and
// with which model and language.
class FakeBatch final : public TranscriptionService {
public:
    FakeBatch(std::string name, std::shared_ptr<Log> log, TranscriptionResult reply)
        : name_(std::move(name)), log_(std::move(log)), reply_(std::move(reply)) {}
    TranscriptionResult transcribe(const std::filesystem::path& audio,
                                   const TranscriptionModel& model,
                                   const std::optional<std::string>& language) override {
        log_->add(name_ + ":" + audio.filename().string() + ":" + model.name() + ":" +
                  language.value_or("<none>"));
        return reply_;
    }

private:
    std::string name_;
    std::shared_ptr<Log> log_;
    TranscriptionResult reply_;
};

// Observers of one value: the current one at once, then every publish.
template <class T>
struct Published {
    // Value-initialised, so a new observer first sees an empty string or false. That is why the
    // expected event lists begin with such entries.
    T value{};
    std::map<int, std::function<void(const T&)>> observers;
    int next = 0;
    // Calls the observer before storing it, then returns a subscription that removes it by its
    // number. The subscription points back at this object, which must outlive it.
    rt::Subscription observe(std::function<void(const T&)> fn) {
        fn(value);
        // Numbers are not reused, so ending an old subscription cannot remove a newer observer.
        int id = next++;
        observers[id] = std::move(fn);
        return rt::Subscription([this, id] { observers.erase(id); });
    }
    // Stores the value before calling out, and passes repeats on too; dropping equal values is
    // left to the code under test.
    void publish(T v) {
        value = std::move(v);
        for (auto& [id, fn] : observers) fn(value);
    }
};

// One fake for both streaming interfaces: the base is the plain provider for on-device sessions
// and the cloud provider for server ones. Calls from the client are logged, while tests publish
// partials and end-of-utterance flags through the public members.
template <class Base>
class FakeEngine : public Base {
public:
    FakeEngine(std::string name, std::shared_ptr<Log> log)
        : name_(std::move(name)), log_(std::move(log)) {}
    bool wasEdited() const override { return edited; }
    rt::Subscription observePartialTranscript(
        std::function<void(const std::string&)> observer) override {
        return partial.observe(std::move(observer));
    }
    rt::Subscription observeEouDetected(std::function<void(bool)> observer) override {
        // Adapts the by-value observer to the reference that Published hands out.
        return eou.observe([observer](const bool& b) { observer(b); });
    }
    void start() override {
        // Logged before the possible throw, so a failed start still leaves its trace. Stopping
        // works the same way.
        log_->add(name_ + ".start");
        if (startFails) throw rt::GenericError("cannot start");
    }
    void processAudio(std::shared_ptr<const platform::audio::PcmBuffer> b) override {
        log_->add(name_ + ".audio(" + std::to_string(b->frameLength()) + ")");
    }
    std::string stop() override {
        log_->add(name_ + ".stop");
        if (stopFails) throw rt::GenericError("cannot stop");
        return finalText;
    }
    void reset() override { log_->add(name_ + ".reset"); }

    Published<std::string> partial;
    Published<bool> eou;
    // Switches for the tests. They are read at call time, so clearing stopFails lets a second stop
    // of the same engine succeed.
    bool edited = false, startFails = false, stopFails = false;
    std::string finalText = "final text";

protected:
    std::string name_;
    std::shared_ptr<Log> log_;
};

// Adds the server-side state, which is published as one whole record and not field by field.
class FakeCloud final : public FakeEngine<CloudStreamingProvider> {
public:
    using FakeEngine::FakeEngine;
    rt::Subscription observeValues(std::function<void(const Values&)> observer) override {
        return values_.observe(std::move(observer));
    }
    Values values() const override { return values_.value; }
    // Edits a copy and publishes it even if nothing changed. An observer thus gets the full record
    // after each edit and has to work out for itself which field is new.
    void change(const std::function<void(Values&)>& edit) {
        auto v = values_.value;
        edit(v);
        values_.publish(v);
    }

private:
    Published<Values> values_;
};

// Builds a catalogue entry for a server model. An empty language list stands for a model without
// language limits, as the "cloud/any" check shows.
ModelInfo cloudModel(std::string name, std::vector<std::string> languages, std::int64_t rate) {
    ModelInfo m;
    m.id = rt::Uuid::random();
    m.provider = core::ModelProvider::cloud;
    m.name = std::move(name);
    // Reads the member, because the parameter has just been moved from.
    m.displayName = "Cloud " + m.name;
    m.languages = std::move(languages);
    m.sampleRate = rate;
    m.supportsStreamingInput = true;
    return m;
}

// Mono audio of a constant level, where only the length and the rate matter: 1024 frames at 16 kHz
// last 64 ms.
std::shared_ptr<const platform::audio::PcmBuffer> buffer(std::size_t frames, double rate = 16000) {
    return std::make_shared<const platform::audio::PcmBuffer>(
        platform::audio::PcmBuffer::mono(std::vector<float>(frames, 0.1f), rate));
}

// Reads until the stream reports its end, so call it only after the session was stopped, reset or
// replaced.
std::vector<Event> drain(const rt::AsyncStream<Event>& stream) {
    std::vector<Event> out;
    while (auto e = stream.next()) out.push_back(*e);
    return out;
}

// Holds the client together with the values its callbacks read. The client comes last because
// building it copies the clock and the preferences, and its callbacks use the members above.
class Routing : public ::testing::Test {
protected:
    std::shared_ptr<Log> log = std::make_shared<Log>();
    // The keys are full ids with their prefix, while the model names inside lack it. The two
    // server models differ in languages and sample rate.
    std::map<std::string, TranscriptionModel> catalogue{
        {"cloud/s1", cloudModel("s1", {"en", "hi"}, 24000)},
        {"cloud/any", cloudModel("any", {}, 16000)},
        {"local/parakeet-tdt-0.6b-v2", ParakeetModel::defaultModel()},
    };
    std::string selected;
    // Leaves the model id, language and duration unset, so the tests can see what the client fills
    // in.
    TranscriptionResult batchReply = [] {
        TranscriptionResult r;
        r.text = "recognised";
        r.provider = core::ModelProvider::parakeet;
        return r;
    }();
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    std::shared_ptr<rt::PreferenceStore> defaults = platform::UserDefaults::inMemory();
    // Keeps the engines in order of creation, so a test can publish through them and inspect them
    // after the client has let go of them.
    std::vector<std::shared_ptr<FakeEngine<StreamingTranscriptionProvider>>> localEngines;
    std::vector<std::shared_ptr<FakeCloud>> cloudEngines;
    // Copied into an engine when it is made, so set it before starting the session.
    bool nextStartFails = false;

    TranscriptionClient client = makeLiveTranscriptionClient({
        .resolveModel = [this](const std::string& id) -> std::optional<TranscriptionModel> {
            // An exact match: trimming an id is the client's task, and an id with blanks would
            // find nothing here.
            if (auto it = catalogue.find(id); it != catalogue.end()) return it->second;
            return std::nullopt;
        },
        .makeCloudEngine = [this] { return std::make_unique<FakeBatch>("cloud", log, batchReply); },
        .makeLocalEngine = [this] { return std::make_unique<FakeBatch>("local", log, batchReply); },
        .selectedModelID = [this] { return selected; },
        .streaming = StreamingTranscriptionActor::make({
            .makeLocalEngine =
                [this](const StreamingConfig&) {
                    // Logged apart from the start, so a test can tell whether the old session was
                    // closed before the new engine was even made.
                    log->add("makeLocal");
                    auto e =
                        std::make_shared<FakeEngine<StreamingTranscriptionProvider>>("local", log);
                    e->startFails = nextStartFails;
                    localEngines.push_back(e);
                    return std::static_pointer_cast<StreamingTranscriptionProvider>(e);
                },
            .makeServerEngine =
                [this](const StreamingConfig&) {
                    log->add("makeServer");
                    auto e = std::make_shared<FakeCloud>("cloud", log);
                    e->startFails = nextStartFails;
                    cloudEngines.push_back(e);
                    return std::static_pointer_cast<CloudStreamingProvider>(e);
                },
            .networkType = [] { return std::string("wiredEthernet"); },
            .clock = clock,
            .defaults = defaults,
            .appVersion = "2.1",
            .appBuild = "77",
        }),
    });
};

TEST_F(Routing, BatchGoesToTheEngineOfTheResolvedProvider) {
    struct Case {
        std::string modelId;
        std::string expectedCall;
        std::string model;
        std::string resultModelId;
    };
    // Blanks around an id are ignored. An empty id, or an on-device id the catalogue lacks, runs
    // the default on-device model. In the last case the result still carries the requested
    // "local/whisper-tiny", though its model name is that of the default.
    const Case cases[] = {
        {"cloud/s1", "cloud:a.wav:s1:fr", "Cloud s1", "cloud/s1"},
        {"  cloud/s1 ", "cloud:a.wav:s1:fr", "Cloud s1", "cloud/s1"},
        {"", "local:a.wav:parakeet-tdt-0.6b-v2:fr", ParakeetModel::defaultModel().displayName,
         "local/parakeet-tdt-0.6b-v2"},
        {"local/whisper-tiny", "local:a.wav:parakeet-tdt-0.6b-v2:fr",
         ParakeetModel::defaultModel().displayName, "local/whisper-tiny"},
    };
    for (const auto& c : cases) {
        // Emptied so that the comparison also proves that exactly one engine call was made.
        log->lines.clear();
        auto result = client.transcribe("/rec/a.wav", c.modelId, "fr");
        EXPECT_EQ(log->lines, std::vector<std::string>{c.expectedCall}) << c.modelId;
        EXPECT_EQ(result.model, c.model);
        EXPECT_EQ(result.modelId, c.resultModelId) << c.modelId;
        EXPECT_EQ(result.language, "en");  // the engine gave none
        EXPECT_EQ(result.duration, 0);
        EXPECT_EQ(result.text, "recognised");
    }
}

// Signed out, the catalogue lists no server model: the user hears that, not an internal id nor a
// download that cannot happen.
TEST_F(Routing, AServerModelTheCatalogueDoesNotListIsNotAvailable) {
    // The padded form shows that the id is trimmed before its prefix decides that it is a server
    // model.
    for (const char* id : {"cloud/q9", " cloud/q9 "}) {
        SCOPED_TRACE(id);
        try {
            client.transcribe("/rec/a.wav", id, std::nullopt);
            ADD_FAILURE();
        } catch (const TranscriptionError& e) {
            EXPECT_EQ(e, TranscriptionError::cloudModelNotAvailable());
            // The message must lead to signing in, without showing the internal id or speaking of
            // a download.
            const auto shown = e.description();
            EXPECT_EQ(shown.find("q9"), std::string::npos) << shown;
            EXPECT_EQ(shown.find("download"), std::string::npos) << shown;
            EXPECT_NE(shown.find("Sign in"), std::string::npos) << shown;
        }
    }
    EXPECT_TRUE(log->lines.empty());  // no engine ran, on-device default included
}

TEST_F(Routing, BatchResultKeepsTheEnginesFactsAndNormalisesItsModelId) {
    // The reply is changed after the client was built and still takes effect, since the fake
    // copies it when the engine is made for the call.
    batchReply.modelId = "  parakeet-tdt-0.6b-v2 \n";
    batchReply.language = "de";
    batchReply.duration = 4.5;
    batchReply.diarizationJobId = "job-1";
    batchReply.segments = std::vector<core::TranscriptionSegment>{{rt::Uuid::random(), "w", 0, 1}};
    // The engine's own model id outranks the requested one. It is trimmed and, having no prefix,
    // gets "local/", although the request named a server model.
    auto result = client.transcribe("/rec/a.wav", "cloud/s1", std::nullopt);
    EXPECT_EQ(log->lines, std::vector<std::string>{"cloud:a.wav:s1:<none>"});
    EXPECT_EQ(result.modelId, "local/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(result.language, "de");
    EXPECT_EQ(result.duration, 4.5);
    EXPECT_EQ(result.diarizationJobId, "job-1");
    // Segments pass through unchanged, with their random ids, so they are compared with the very
    // ones set above.
    EXPECT_EQ(result.segments, batchReply.segments);
}

TEST_F(Routing, ModelFactsAndTheLanguageCheck) {
    EXPECT_EQ(
        client.resolveModel("cloud/s1"),
        (ResolvedModel{"cloud/s1", "Cloud s1", core::ModelProvider::cloud, true, false, 24000}));
    // An empty id means the on-device default.
    EXPECT_EQ(client.resolveModel("")->id, "local/parakeet-tdt-0.6b-v2");
    EXPECT_EQ(client.resolveModel("")->sampleRate, 16000);
    // A direct lookup of an unlisted server model gives nothing, whereas the selected model below
    // always yields some answer.
    EXPECT_EQ(client.resolveModel("cloud/missing"), std::nullopt);
    // An unlisted server model is not replaced by the on-device one, whose download the
    // dictation would start.
    selected = "cloud/missing";
    EXPECT_EQ(client.model(), (ResolvedModel{"cloud/missing", "missing",
                                             core::ModelProvider::cloud, false, false, 16000}));
    // An unknown on-device id, in contrast, does fall back to the default model.
    selected = "local/whisper-tiny";
    EXPECT_EQ(client.model().id, "local/parakeet-tdt-0.6b-v2");
    selected = " cloud/s1";
    EXPECT_EQ(client.model().id, "cloud/s1");

    struct Case {
        std::string language, modelId;
        LanguageCompatibilityResult expected;
    };
    // "hi" is on the list of s1 and passes, while "fr" is not and comes with a suggested model.
    // "auto" passes despite not being listed, and so does "fr" on a model with an empty list. A
    // model that cannot be resolved is reported as compatible with unknown names, so the check
    // does not block it.
    const Case cases[] = {
        {"hi", "cloud/s1", {true, "Hindi", "Cloud s1", std::nullopt}},
        {"fr", "cloud/s1", {false, "French", "Cloud s1", {{"cloud/q7-ultra", "V7 Erozi"}}}},
        {"auto", "cloud/s1", {true, "Auto-detect", "Cloud s1", std::nullopt}},
        {"fr", "cloud/any", {true, "French", "Cloud any", std::nullopt}},
        // The default on-device model knows only English: French is offered a cloud model.
        {"fr", "", {false, "French", ParakeetModel::defaultModel().displayName,
                    {{"cloud/q7-ultra", "V7 Erozi"}}}},
        {"fr", "cloud/missing", {true, "Unknown", "Unknown", std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client.checkLanguageCompatibility(c.language, c.modelId), c.expected)
            << c.language << " " << c.modelId;
}

TEST_F(Routing, AnOnDeviceSessionYieldsStatesPartialsAndEndOfUtterance) {
    // This id is not in the catalogue, yet the session goes to the on-device engine.
    auto stream = client.startStreaming({"local/parakeet-eou", "en", 16000, true});
    // Using at makes a missing engine throw here instead of reading past the end.
    auto& engine = *localEngines.at(0);
    engine.partial.publish("hel");
    engine.partial.publish("hel");  // repeats pass
    engine.eou.publish(true);
    client.processStreamingAudio(buffer(1024));
    auto result = client.stopStreaming();
    // An on-device result carries the text alone, without segments or diagnostics.
    EXPECT_EQ(result, (StreamingResult{"final text", std::nullopt, std::nullopt, false}));
    // The empty partial and the false flag precede "connecting" because the observers are attached
    // before the engine starts, and observing delivers the current value at once.
    EXPECT_EQ(drain(stream), (std::vector<Event>{{Event::partialTranscriptUpdated{""}},
                                                 {Event::eouDetected{false}},
                                                 {Event::connectionStateChanged{State::connecting}},
                                                 {Event::connectionStateChanged{State::connected}},
                                                 {Event::partialTranscriptUpdated{"hel"}},
                                                 {Event::partialTranscriptUpdated{"hel"}},
                                                 {Event::eouDetected{true}}}));
    // A session that was stopped normally is not reset afterwards.
    EXPECT_EQ(log->lines, (std::vector<std::string>{"makeLocal", "local.start", "local.audio(1024)",
                                                    "local.stop"}));
    // Reports are kept for server sessions; an on-device one must leave no trace in the
    // preferences.
    EXPECT_FALSE(defaults->contains(StreamingDiagnostics::lastReportKey));
    EXPECT_EQ(engine.partial.observers.size(), 0u);  // subscriptions ended with the session
}

TEST_F(Routing, AServerSessionMapsItsValuesDropsRepeatsAndCollectsDiagnostics) {
    auto stream = client.startStreaming({"cloud/s1", "hi", 16000, false});
    auto& e = *cloudEngines.at(0);
    using V = CloudStreamingProvider::Values;
    // Puts the first server state at 2000 ms, so the timeline below can tell the welcome from the
    // start of connecting at 0.
    clock->advance(std::chrono::seconds(2));
    // Waiting for the welcome shows as connecting, idle as connected, a starting run as connecting
    // again, and a started run as running.
    e.change([](V& v) { v.connectionState = Conn::awaitingWelcome(); });
    e.change([](V& v) { v.connectionState = Conn::idle(); });
    e.change([](V& v) { v.connectionState = Conn::runStarting("r1"); });
    e.change([](V& v) { v.connectionState = Conn::running("r1"); });
    e.change([](V& v) { v.vadSpeechDetected = true; });
    e.partial.publish("nam");
    e.change([](V& v) { v.finalTranscript = "Namaste"; });
    // The record is published again, but the client compares fields and passes on only what
    // differs from last time.
    e.change([](V& v) { v.vadSpeechDetected = true; });  // equal: nothing
    e.change([](V& v) { v.connectionUnstable = true; });
    e.change([](V& v) { v.connectionUnstable = true; });
    e.change([](V& v) { v.error = "Provider error: upstream"; });
    for (int i = 0; i < 3; ++i) client.processStreamingAudio(buffer(1024));
    // Several fields change in one publish. Only the connection state yields an event, mapped to
    // disconnected; the rest goes into the result and its diagnostics.
    e.change([](V& v) {
        v.connectionState = Conn::runStopping("r1");
        v.accumulatedSegments = {{rt::Uuid::random(), "Namaste", 0.1, 0.6, 0.9}};
        v.lastTerminationInfo = CloudStreamingProvider::TerminationInfo{"user_stop", 12};
        v.lastRunStats = CloudStreamingProvider::RunStats{6144, 0, std::nullopt};
        v.droppedAudioChunks = 2;
        v.preRunBufferPeakChunks = 5;
    });
    e.edited = true;
    auto result = client.stopStreaming();

    // The first five entries are the values present when the observers were attached. The next
    // pair comes from the start itself, and the edits above account for the remainder.
    EXPECT_EQ(drain(stream),
              (std::vector<Event>{{Event::partialTranscriptUpdated{""}},
                                  {Event::eouDetected{false}},
                                  {Event::vadSpeechDetected{false}},
                                  {Event::connectionUnstable{false}},
                                  {Event::connectionStateChanged{State::disconnected}},
                                  {Event::connectionStateChanged{State::connecting}},
                                  {Event::connectionStateChanged{State::connected}},
                                  {Event::connectionStateChanged{State::connecting}},
                                  {Event::connectionStateChanged{State::connected}},
                                  {Event::connectionStateChanged{State::connecting}},
                                  {Event::connectionStateChanged{State::running}},
                                  {Event::vadSpeechDetected{true}},
                                  {Event::partialTranscriptUpdated{"nam"}},
                                  {Event::finalTranscriptUpdated{"Namaste"}},
                                  {Event::connectionUnstable{true}},
                                  {Event::error{"Provider error: upstream"}},
                                  {Event::connectionStateChanged{State::disconnected}}}));
    EXPECT_EQ(result.text, "final text");
    EXPECT_TRUE(result.wasEdited);
    ASSERT_TRUE(result.segments);
    EXPECT_EQ(result.segments->at(0).text, "Namaste");
    ASSERT_TRUE(result.diagnostics);
    const auto& d = *result.diagnostics;
    EXPECT_EQ(d.modelId, "cloud/s1");
    EXPECT_EQ(d.networkType, "wiredEthernet");
    EXPECT_EQ(d.appVersion, "2.1");
    // Two, because the empty partial delivered on subscribing counts along with "nam".
    EXPECT_EQ(d.counters.partialUpdates, 2);
    EXPECT_EQ(d.counters.finalUpdates, 1);
    // The length of "Namaste"; the partial "nam" is not added.
    EXPECT_EQ(d.counters.totalTranscriptChars, 7);
    EXPECT_EQ(d.counters.audioBufferCount, 3);
    EXPECT_EQ(d.counters.totalAudioBytes, 3 * 1024 * 2);  // 16-bit bytes at the session rate
    // All three buffers were sent after the final transcript, the last text to arrive.
    EXPECT_EQ(d.counters.audioSentAfterLastTranscript, 3);
    EXPECT_EQ(d.audioDurationMs, 192);  // 3072 frames at 16 kHz
    EXPECT_EQ(d.counters.bufferedChunksDropped, 2);
    EXPECT_EQ(d.counters.preRunBufferPeakChunks, 5);
    EXPECT_EQ(d.connectionTimeline.connectingAtMs, 0);
    EXPECT_EQ(d.connectionTimeline.welcomeAtMs, 2000);
    EXPECT_EQ(d.connectionTimeline.runStartedAtMs, 2000);
    std::vector<std::string> events;
    // Joins name and detail with a colon, and leaves the colon out for an event without detail.
    for (const auto& ev : d.events) events.push_back(ev.name + (ev.detail ? ":" + *ev.detail : ""));
    // Repeated or ordinary updates leave no entry. The duration 12 is written as "12.0", and a
    // provider time the server did not give appears as 0.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "model_resolved:modelId=cloud/s1",
                          "streaming_mode_selected:provider=cloud useLocalStreaming=false",
                          "connection_unstable", "streaming_error:Provider error: upstream",
                          "termination:reason=user_stop duration=12.0",
                          "server_stats:audioBytes=6144 droppedBytes=0 providerConnectedMs=0"}));
    // The report handed back must equal the one stored, so saving and loading may lose no field.
    EXPECT_EQ(StreamingDiagnostics::loadLast(defaults), d);
}

TEST_F(Routing, CapturedAudioAtAnotherRateCountsInTheSessionsBytes) {
    auto stream = client.startStreaming({"cloud/s1", "hi", 16000, false});
    // 4800 frames at 48 kHz last 0.1 s, which is 1600 frames at the session's 16 kHz and, at two
    // bytes each, 3200 bytes.
    client.processStreamingAudio(buffer(4800, 48000));  // 0.1 s
    auto d = *client.stopStreaming().diagnostics;
    EXPECT_EQ(d.counters.totalAudioBytes, 3200);
    EXPECT_EQ(d.audioDurationMs, 100);
}

TEST_F(Routing, ANewSessionTearsDownTheOpenOneFirst) {
    auto first = client.startStreaming({"cloud/s1", "hi", 16000, false});
    auto second = client.startStreaming({"", "en", 16000, true});
    // The open session is reset, not stopped, and that happens before the new engine is made, so
    // two engines are not running side by side.
    EXPECT_EQ(log->lines, (std::vector<std::string>{"makeServer", "cloud.start", "cloud.reset",
                                                    "makeLocal", "local.start"}));
    auto old = drain(first);  // finished
    // The replaced stream simply ends: no "disconnected" event is added after its last state.
    EXPECT_EQ(old.back(), (Event{Event::connectionStateChanged{State::connected}}));
    auto saved = StreamingDiagnostics::loadLast(defaults);
    ASSERT_TRUE(saved);
    // The report of a replaced session is still saved, with the reset as its closing event.
    EXPECT_EQ(saved->events.back().name, "streaming_reset");
    EXPECT_EQ(saved->modelId, "cloud/s1");
    // The replaced engine's later values reach nobody.
    cloudEngines[0]->change([](CloudStreamingProvider::Values& v) { v.finalTranscript = "late"; });
    client.resetStreaming();
    EXPECT_EQ(log->lines.back(), "local.reset");
    auto events = drain(second);
    // The two initial values plus connecting and connected. The reset adds no event, and the late
    // value of the old engine did not end up here.
    EXPECT_EQ(events.size(), 4u);
}

TEST_F(Routing, FailedStartOrStopKeepsTheSessionUntilTheNextTeardown) {
    nextStartFails = true;
    // The error reaches the caller, but the engine stays in place so that a later reset can still
    // clean it up.
    EXPECT_THROW(client.startStreaming({"", "en", 16000, true}), rt::GenericError);
    client.processStreamingAudio(buffer(160));  // still reaches the engine
    EXPECT_EQ(log->lines.back(), "local.audio(160)");
    client.resetStreaming();
    EXPECT_EQ(log->lines.back(), "local.reset");

    nextStartFails = false;
    auto stream = client.startStreaming({"", "en", 16000, true});
    localEngines.back()->stopFails = true;
    // A failed stop leaves the session open, which allows the retry below to reach the same engine
    // and get its text.
    EXPECT_THROW(client.stopStreaming(), rt::GenericError);
    localEngines.back()->stopFails = false;
    EXPECT_EQ(client.stopStreaming().text, "final text");
    // Without a session: empty result, no engine call, audio dropped.
    log->lines.clear();
    // Stopping twice is harmless: with the session gone, the call returns a default result instead
    // of throwing.
    EXPECT_EQ(client.stopStreaming(), StreamingResult{});
    client.processStreamingAudio(buffer(160));
    EXPECT_TRUE(log->lines.empty());
}

TEST(RoutingValues, DurationsReadBackWithAFractionPart) {
    EXPECT_EQ(StreamingTranscriptionActor::decimal(12), "12.0");
    EXPECT_EQ(StreamingTranscriptionActor::decimal(12.5), "12.5");
    EXPECT_EQ(StreamingTranscriptionActor::decimal(0.1), "0.1");
    EXPECT_EQ(StreamingTranscriptionActor::decimal(0), "0.0");
}

// A mode with a language of its own hands on its target, "no translation" (stored empty or not
// at all) as an empty target; a mode on the global settings hands on none, whatever is stored.
TEST(LiveCustomMode, TargetIsReadOnlyWithTheModesOwnLanguage) {
    using Opt = std::optional<std::string>;
    struct Row {
        Opt language, translateTo, expectedTarget;
    };
    // With a language set, including "auto", a missing target becomes an empty string, which
    // states that no translation is wanted. A missing or empty language makes the result nullopt,
    // even where "fr" is stored.
    const Row rows[] = {
        {"de", "", ""},
        {"auto", "fr", "fr"},
        {"de", std::nullopt, ""},
        {std::nullopt, "fr", std::nullopt},
        {"", "fr", std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& row : rows) {
        auto mode = CustomMode::make("Mail", "Be brief", "envelope", row.language,
                                     row.translateTo, {}, rt::Date::fromTimeIntervalSince1970(1));
        auto live = liveCustomMode(*mode);
        EXPECT_EQ(live.translateTo, row.expectedTarget)
            << row.language.value_or("<none>") << " / " << row.translateTo.value_or("<none>");
    }
}

// Shows why an empty target and a missing one must differ: the empty one has to override the
// global target, not fall back to it.
TEST(LiveCustomMode, NoTranslationInTheModeOutweighsTheGlobalTarget) {
    auto defaults = std::make_shared<rt::InMemoryPreferenceStore>();
    auto mode = CustomMode::make("Mail", "Be brief", "envelope", std::string("en"),
                                 std::string(""), {}, rt::Date::fromTimeIntervalSince1970(1));
    StreamingTranscriptionService::Environment env;
    env.defaults = defaults;
    env.deviceId = "d";
    // Returns the same mode whatever id is asked for, already converted as in the live client.
    env.fetchMode = [&](const rt::Uuid&) { return std::optional(liveCustomMode(*mode)); };
    // Made before the preferences are set, so the checks below also show that the target is worked
    // out at call time.
    auto session = StreamingTranscriptionService::make("cloud/s1", 16000, "en", env);
    defaults->set("translateTo", std::string("de"));
    defaults->set("selectedLanguage", std::string("en"));
    // No mode is selected yet, so the global target "de" applies.
    EXPECT_EQ(session->resolveTranslateTarget(), "de");
    // Selecting the mode brings in its empty target, so the result becomes none although "de" is
    // still stored.
    defaults->set("selectedMode", mode->id().uuidString());
    EXPECT_EQ(session->resolveTranslateTarget(), std::nullopt);
}

}  // namespace
}  // namespace velto
