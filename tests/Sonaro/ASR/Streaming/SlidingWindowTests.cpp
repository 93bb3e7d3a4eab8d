// The sliding-window recogniser and the streaming session over fake Parakeet TDT model kinds
// whose samples carry token ids (a frame of value k / 1024 decodes to token k).

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "Sonaro/ASR/Streaming/StreamingAsrError.h"
#include "Sonaro/ASR/Streaming/StreamingAsrManager.h"
#include "Sonaro/ASR/Streaming/StreamingAsrSession.h"
#include "tests/Sonaro/ASR/AsrTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/Sonaro/Vocabulary/CtcTestSupport.h"
#include "tests/support/ScopedEnv.h"

using namespace sonaro;
using namespace sonaro::asrtest;
using sonaro::testing::LogCapture;
using sonaro::testing::TempDir;

namespace {

// The U+2581 word mark as UTF-8 bytes. A token that starts with it begins a new word, so 5 then 7
// reads "the cat", while "re" would join the word before it.
const std::string mark = "\xE2\x96\x81";

// C 25600, L 12800, R 6400 samples; confirmation from the first sample on.
StreamingAsrConfig smallConfig(double threshold = 0.85) {
    // Seconds times 16000 give the sample counts: 1.6 s is 25600, the second 0.8 s is 12800 and
    // 0.4 s is 6400. The first window has no left context and needs C + R = 32000 samples; later
    // ones span L + C + R = 44800.
    return {1.6, 0.8, 0.8, 0.4, 0.0, threshold};
}

class SlidingWindowTest : public ::testing::Test {
protected:
    // Stands before everything that loads a model and, as the first member, is destroyed after the
    // folder.
    FakeTdtKinds kinds;
    TempDir dir;

    // Writes the model set anew into the same folder on each call, so a test may start several
    // recognisers in turn. The vocabulary covers only ids 5 to 8, and the tests speak no others.
    AsrModels models(const BundleOptions& options = {}) {
        writeModelSet(dir.path(), options);
        auto load = [&](const char* name) { return MLModel::load(dir.path() / name); };
        return AsrModels{load("Encoder.mlmodelc"),
                         load("Preprocessor.mlmodelc"),
                         load("Decoder.mlmodelc"),
                         load("JointDecision.mlmodelc"),
                         AsrModels::defaultConfiguration(),
                         {{5, mark + "the"}, {6, "re"}, {7, mark + "cat"}, {8, mark + "sat"}},
                         AsrModelVersion::v3};
    }

    std::shared_ptr<StreamingAsrManager> started(StreamingAsrConfig config = smallConfig(),
                                                 const BundleOptions& options = {}) {
        auto m = StreamingAsrManager::make(config);
        m->startWithModels(models(options), AudioSource::microphone);
        return m;
    }

    // Silence with token k in the given stream frames.
    static std::vector<float> stream(std::size_t n, std::vector<std::pair<int, int>> tokens) {
        // Each pair is (frame, token), the frame counted from the start of this buffer. Nothing
        // checks the range, so n must be at least (frame + 1) * frameSamples.
        std::vector<float> s(n, 0.0f);
        for (auto [frame, token] : tokens)
            std::fill_n(s.begin() + frame * frameSamples, frameSamples,
                        static_cast<float>(token) / tokenScale);
        return s;
    }
    std::vector<std::int64_t> audioLengths() {
        std::lock_guard lock(kinds.script->mutex);
        return kinds.script->audioLengths;
    }
    static std::vector<StreamingTranscriptionUpdate> drain(
        velto::rt::AsyncStream<StreamingTranscriptionUpdate>& s, std::size_t n) {
        std::vector<StreamingTranscriptionUpdate> out;
        // Stops after n updates instead of reading on to the end, since the stream stays open
        // until the recogniser ends it. An early end gives fewer than n, which the callers' size
        // checks catch.
        while (out.size() < n)
            if (auto u = s.next())
                out.push_back(*u);
            else
                break;
        return out;
    }
};

TEST(StreamingAsrConfigTest, ChunkEntryPresetsAndTokenTexts) {
    for (auto [chunk, hypothesis] : {std::pair{1.5, 0.75}, {15.0, 1.0}}) {
        // The hypothesis interval is half the chunk for 1.5 s (0.75) but 1.0 for 15 s, not 7.5.
        auto c = StreamingAsrConfig::withThreshold(0.7, chunk);
        EXPECT_EQ(c, (StreamingAsrConfig{chunk, hypothesis, 10.0, 2.0, 10.0, 0.7}));
    }
    const auto& l = StreamingAsrConfig::longContext;
    EXPECT_EQ(l.chunkSamples() + l.leftContextSamples() + l.rightContextSamples(), 432000);
    const auto& s = StreamingAsrConfig::shortContext;
    EXPECT_EQ(s.chunkSamples() + s.leftContextSamples() + s.rightContextSamples(), 240000);
    // Two token ids but no timings: the texts are not made up from the ids.
    StreamingTranscriptionUpdate u{"x", false, 0.5f, {}, {1, 2}, {}};
    EXPECT_TRUE(u.tokenTexts().empty());
}

TEST_F(SlidingWindowTest, WindowsOverlapByTheContextsAndFramesMoveToStreamTime) {
    auto m = started();
    auto updates = m->transcriptionUpdates();
    m->appendSamplesAndProcess(stream(31999, {{3, 5}}));
    EXPECT_TRUE(audioLengths().empty());  // C + R not yet there
    m->appendSamplesAndProcess(stream(1, {}));
    EXPECT_EQ(audioLengths(), (std::vector<std::int64_t>{32000}));
    // The next centre starts at C = 25600, and samples before 25600 - 12800 = 12800 are dropped
    // because no later window reaches back that far.
    EXPECT_EQ(m->bufferStartIndex(), 12800);
    EXPECT_EQ(m->nextWindowCenterStart(), 25600);

    // Second window: 12800 to 57600, token 7 in stream frame 40 (local frame 30, shifted by 10; the
    // decoder picks up 25 frames into a window that follows another).
    auto rest = stream(57600, {{40, 7}});
    // Only the samples from 32000 on are new; the stream was built whole so that frame 40 keeps
    // its stream position. The second window needs 25600 + 25600 + 6400 = 57600 samples, which
    // this append just reaches.
    m->appendSamplesAndProcess(std::vector<float>(rest.begin() + 32000, rest.end()));
    EXPECT_EQ(audioLengths().back(), 44800);
    auto got = drain(updates, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "the");
    EXPECT_EQ(got[1].tokenIds, (std::vector<std::int64_t>{7}));
    ASSERT_EQ(got[1].tokenTimings.size(), 1u);
    // 3.2 s in stream time; the window's own time for the frame would be 30 * 0.08 = 2.4 s.
    EXPECT_DOUBLE_EQ(got[1].tokenTimings[0].startTime, 40 * 0.08);
    EXPECT_EQ(m->accumulatedTokens(), (std::vector<std::int64_t>{5, 7}));
}

TEST_F(SlidingWindowTest, ConfirmedChunksPromoteThePreviousVolatileText) {
    struct Case {
        double threshold;
        std::string confirmed, volatileText;
        bool isConfirmed;
    } cases[] = {
        {0.85, "the", "cat", true},  // the fakes' confidence 0.9 is enough
        {0.95, "", "cat", false},    // unconfirmed text drops out of both transcripts
    };
    for (const auto& c : cases) {
        auto m = started(smallConfig(c.threshold));
        auto updates = m->transcriptionUpdates();
        // Both windows run in this one append: 32000 samples complete the first, 57600 the second.
        // The first leaves "the" as volatile text, and the second decides whether it is promoted
        // or lost when "cat" takes its place.
        m->appendSamplesAndProcess(stream(57600, {{3, 5}, {40, 7}}));
        auto got = drain(updates, 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].isConfirmed, c.isConfirmed);
        EXPECT_EQ(m->confirmedTranscript(), c.confirmed);
        EXPECT_EQ(m->volatileTranscript(), c.volatileText);
        // The final text comes from every accumulated token either way.
        EXPECT_EQ(m->finish(), "the cat");
    }
}

TEST_F(SlidingWindowTest, WithBoostingFinishKeepsEveryChunkUpToTheLastSpokenOne) {
    // Three spoken chunks, then silence that the final flush decodes as an empty window.
    velto::testing::ScopedEnv data{"XDG_DATA_HOME", dir.path().string()};
    // XDG_DATA_HOME points into the temporary folder, so the CTC tokenizer is found here and not
    // in the user's data folder; it has to be in place before boosting is configured.
    ctctest::writeLetterTokenizer(dir.path() / "Sonaro" / "Models" / "parakeet-ctc-110m-coreml");
    ctctest::FakeCtcKinds ctcKinds;
    const auto ctc = ctctest::FakeCtcKinds::models(dir.path() / "ctc");
    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("abba");
    for (const double threshold : {0.85, 0.95}) {
        SCOPED_TRACE(threshold);
        auto m = started(smallConfig(threshold));
        m->configureVocabularyBoosting(vocabulary, ctc);
        // Windows complete at 32000, 57600 and 83200 samples; a fourth would need 108800, so the
        // last samples wait for finish().
        m->appendSamplesAndProcess(stream(96000, {{3, 5}, {40, 7}, {60, 8}}));
        EXPECT_EQ(m->finish(), "the cat sat");
    }
}

TEST_F(SlidingWindowTest, AStreamShorterThanAWindowIsDecodedByTheFlushOnFinish) {
    auto m = started();
    auto samples = stream(20000, {{2, 5}, {9, 7}});
    auto buffer = AudioPCMBuffer::make(AudioFormat::standard(16000, 1), 20000);
    buffer->setFrameLength(20000);
    std::memcpy(buffer->floatChannel(0), samples.data(), samples.size() * sizeof(float));
    // 20000 samples are below the 32000 of a first window, so nothing is decoded until finish()
    // flushes them as a single short window.
    m->streamAudio(*buffer);
    EXPECT_EQ(m->finish(), "the cat");
    EXPECT_EQ(audioLengths().size(), 1u);
    m->streamAudio(*buffer);  // the input has ended: dropped
    EXPECT_EQ(m->accumulatedTokens().size(), 2u);
}

TEST_F(SlidingWindowTest, AFailedWindowIsReportedRecoveredFromAndTheStreamGoesOn) {
    LogCapture logs;
    BundleOptions broken;
    // The encoder bundle gives no output, so both windows fail, yet the centre still moves on by 2
    // * 25600 = 51200 and no audio is tried twice.
    broken.encoderOutput = false;
    auto m = started(smallConfig(), broken);
    auto updates = m->transcriptionUpdates();
    m->appendSamplesAndProcess(stream(57600, {{3, 5}}));
    EXPECT_EQ(m->nextWindowCenterStart(), 51200);  // both windows advanced
    EXPECT_TRUE(m->accumulatedTokens().empty());
    EXPECT_TRUE(logs.contains("Model processing error: "));
    EXPECT_TRUE(logs.contains("Recovering from model processing error - resetting decoder state"));
    EXPECT_TRUE(logs.contains("Successfully reset decoder state during error recovery"));
    // Cancel comes first: with no update queued and the stream open, next() would have nothing to
    // return.
    m->cancel();
    EXPECT_FALSE(updates.next().has_value());  // no update was published, and cancel ended it
}

TEST_F(SlidingWindowTest, RecoveryActsPerErrorCase) {
    auto m = started();
    // Each of these errors gets its own log line and leaves the decoder state alone. The first two
    // carry a null cause, which description() has to cope with.
    struct Case {
        StreamingAsrError error;
        std::string line;
    } cases[] = {
        {StreamingAsrError::audioBufferProcessingFailed(nullptr),
         "Recovering from audio buffer error"},
        {StreamingAsrError::audioConversionFailed(nullptr),
         "Recovering from audio conversion error"},
        {StreamingAsrError::invalidConfiguration("x"),
         "Configuration error cannot be recovered automatically"},
        {StreamingAsrError::bufferOverflow(), "Buffer overflow handled automatically"},
        {StreamingAsrError::modelsNotLoaded(), "Models not loaded - cannot recover automatically"},
        {StreamingAsrError::streamAlreadyExists(AudioSource::system),
         "Stream already exists - cannot recover automatically"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case, so a line logged for an earlier error cannot satisfy this one.
        LogCapture logs;
        m->attemptErrorRecovery(std::make_exception_ptr(c.error));
        EXPECT_TRUE(logs.contains("Attempting error recovery for: " + c.error.description()));
        EXPECT_TRUE(logs.contains(c.line)) << c.line;
        EXPECT_FALSE(logs.contains("Successfully reset decoder state"));
    }
    LogCapture logs;
    // An error of another type is treated like a failed model and resets the decoder.
    m->attemptErrorRecovery(std::make_exception_ptr(velto::rt::GenericError("other")));
    EXPECT_TRUE(logs.contains("Successfully reset decoder state during error recovery"));
}

TEST_F(SlidingWindowTest, ANewUpdateStreamReplacesTheOldOneWithoutEndingIt) {
    auto m = started();
    auto first = m->transcriptionUpdates();
    // From here updates go to the second stream alone. The first is asked only for its dropped
    // count; the test does not read it, since neither an update nor an end reaches it.
    auto second = m->transcriptionUpdates();
    m->appendSamplesAndProcess(stream(32000, {{3, 5}}));
    EXPECT_EQ(drain(second, 1).size(), 1u);
    m->cancel();  // ends only the current stream
    EXPECT_FALSE(second.next().has_value());
    EXPECT_EQ(first.droppedCount(), 0u);
}

TEST_F(SlidingWindowTest, ResetStartsANewStreamFromIndexZero) {
    auto m = started();
    m->appendSamplesAndProcess(stream(40000, {{3, 5}}));
    m->reset();
    EXPECT_EQ(m->bufferStartIndex(), 0);
    EXPECT_EQ(m->nextWindowCenterStart(), 0);
    EXPECT_TRUE(m->accumulatedTokens().empty());
    EXPECT_EQ(m->volatileTranscript(), "");
    // 32000 samples suffice only if the stream starts again at 0; the second window of the old
    // stream would wait for 57600. The chunk count of 1 shows that it was set back as well.
    m->appendSamplesAndProcess(stream(32000, {}));
    EXPECT_EQ(m->processedChunks(), 1);
}

// MARK: Session

class SessionTest : public SlidingWindowTest {
protected:
    // Counts runs of the loader below. The session is declared after it and after the inherited
    // kinds and folder, so it is destroyed before what its loader uses.
    int loads = 0;
    StreamingAsrSession session{[this] {
        ++loads;
        return models();
    }};
};

TEST_F(SessionTest, StreamsShareOneModelLoadAndOneRecogniserPerSource) {
    LogCapture logs;
    auto mic = session.createStream(AudioSource::microphone, smallConfig());
    EXPECT_EQ(session.createStream(AudioSource::microphone, smallConfig()), mic);
    EXPECT_TRUE(
        logs.contains("Stream already exists for source: microphone. Returning existing stream."));
    auto system = session.createStream(AudioSource::system, smallConfig());
    EXPECT_NE(system, mic);
    EXPECT_EQ(system->source(), AudioSource::system);
    // The second source gets a recogniser of its own but shares the models already loaded.
    EXPECT_EQ(loads, 1);
    session.initialize();
    EXPECT_TRUE(logs.contains("Models already loaded, skipping initialization"));
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(session.activeStreams().size(), 2u);
}

TEST_F(SessionTest, RemovalForgetsAndCleanupCancelsAndReleases) {
    LogCapture logs;
    session.removeStream(AudioSource::system);
    EXPECT_FALSE(logs.contains("Removed stream"));
    auto mic = session.createStream(AudioSource::microphone, smallConfig());
    // The session only forgets the recogniser; mic still holds it, so it lives on after this call.
    session.removeStream(AudioSource::microphone);
    EXPECT_TRUE(logs.contains("Removed stream for source: microphone"));
    EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
    session.createStream(AudioSource::system, smallConfig());
    session.cleanup();
    EXPECT_TRUE(logs.contains("Cancelled stream for source: system"));
    EXPECT_TRUE(logs.contains("StreamingAsrSession cleanup complete"));
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_FALSE(session.hasLoadedModels());
    session.createStream(AudioSource::microphone, smallConfig());
    EXPECT_EQ(loads, 2);  // loaded anew after cleanup
}

TEST_F(SessionTest, LoadFailuresPassThroughAndStoreNothing) {
    // The return type is spelled out because a lambda that only throws would deduce void.
    StreamingAsrSession failing{[]() -> AsrModels { throw velto::rt::GenericError("no models"); }};
    EXPECT_THROW(failing.createStream(AudioSource::microphone, smallConfig()),
                 velto::rt::GenericError);
    EXPECT_FALSE(failing.hasLoadedModels());
    EXPECT_TRUE(failing.activeStreams().empty());
}

TEST_F(SessionTest, OverlappingCreationsForOneSourceShareOneRecogniser) {
    std::shared_ptr<StreamingAsrManager> a, b;
    // Either thread may be first: the other must get that same recogniser and must not start a
    // second load. The pointers and loads are plain variables, so they are read only after both
    // joins.
    std::thread t1([&] { a = session.createStream(AudioSource::microphone, smallConfig()); });
    std::thread t2([&] { b = session.createStream(AudioSource::microphone, smallConfig()); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(loads, 1);
}

}  // namespace
