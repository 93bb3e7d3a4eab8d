// The end-of-utterance recogniser, its RNN-T step and vocabulary over fake model kinds: a
// streaming encoder that passes its caches on (pre_cache counted up), a stateful decoder that
// echoes its label, and a joint whose arg-max answers come from a per-window script.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/ASR/Streaming/RnntDecoder.h"
#include "Sonaro/ASR/Streaming/StreamingAsrError.h"
#include "Sonaro/ASR/Streaming/StreamingEouAsrManager.h"
#include "Sonaro/ASR/Streaming/Tokenizer.h"
#include "Sonaro/Shared/Audio/AudioPCMBuffer.h"
#include "tests/Sonaro/ASR/Streaming/EouTestSupport.h"
#include "tests/Sonaro/ModelKindTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"
#include "tests/support/HeldReads.h"

using namespace sonaro;
using sonaro::testing::LogCapture;
using sonaro::testing::TempDir;
using namespace sonaro::kindtest;

namespace {

using namespace sonaro::eoutest;

class StreamingFixture : public ::testing::Test {
protected:
    FakeEouKinds kinds;
    // The same object the fakes hold, so what a test writes here is what they answer. kinds must
    // stay declared above, as this initialiser reads it.
    std::shared_ptr<Script> script = kinds.script;
    TempDir temp;

    fs::path writeBundle(const BundleOptions& o = {}, bool withVocab = true) {
        return writeModelFolder(temp.path() / "bundle", o, withVocab);
    }

    void writeDecoderAndJoint(const fs::path& folder, std::int64_t steps = 1) {
        // The qualifier is needed: the plain name would find this member and recurse.
        eoutest::writeDecoderAndJoint(folder, steps);
    }

    void scriptWindows(std::vector<std::vector<std::int64_t>> windows) {
        // Replaces the list rather than adding to it. One entry is used per successful encoder
        // call, and windows past the end of the list answer blank throughout.
        std::lock_guard lock(script->mutex);
        script->windows.assign(windows.begin(), windows.end());
    }

    std::unique_ptr<StreamingEouAsrManager> loaded(
        StreamingChunkSize size = StreamingChunkSize::ms320, std::int64_t debounce = 1280,
        const BundleOptions& o = {}, bool debug = false) {
        auto m =
            std::make_unique<StreamingEouAsrManager>(MLModelConfiguration{}, size, debounce, debug);
        m->loadModels(writeBundle(o));
        return m;
    }

    // The value is of no account, as the fake encoder does not read audio_signal; only the number
    // of samples decides which windows run.
    static std::vector<float> audio(std::size_t n) { return std::vector<float>(n, 0.01f); }
};

// MARK: Vocabulary

TEST_F(StreamingFixture, VocabularyDecodesJoinedTokensWithWordMarksAsSpaces) {
    std::ofstream(temp.path() / "vocab.json") << vocabJson;
    Tokenizer tokenizer(temp.path() / "vocab.json");
    struct Case {
        std::vector<std::int64_t> ids;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{1, 2}, "hello world"},
        {{1, 3, 2}, "hellos world"},
        {{4, 1, 4, 4, 2, 4}, "hello   world"},  // a lone mark is one space inside, gone at the ends
        {{99, 1, 1024}, "hello<EOU>"},          // unknown ids are skipped
        {{12}, "plus"},
    };
    // Trace of {4, 1, 4, 4, 2, 4}: the marks become spaces, giving two before hello, three before
    // world and one at the end; the ends are trimmed and the three inside stay.
    for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    // "abc" is kept in the vocabulary but has no id, while "+12" counts as 12: seven entries, six
    // ids.
    EXPECT_EQ(tokenizer.vocab().count("abc"), 1u);
    EXPECT_EQ(tokenizer.idToToken().size(), 6u);
}

TEST_F(StreamingFixture, VocabularyRefusesMissingMalformedAndNonStringFiles) {
    EXPECT_THROW(Tokenizer(temp.path() / "absent.json"), velto::rt::Error);
    // JSON cut short, an array in place of an object, and a value that is no string.
    for (const char* text : {"{\"1\": ", "[\"a\"]", "{\"1\": 5}"}) {
        std::ofstream(temp.path() / "v.json", std::ios::trunc) << text;
        EXPECT_THROW(Tokenizer(temp.path() / "v.json"), velto::rt::Error) << text;
    }
}

// A vocabulary that is no regular file is never opened (a FIFO would hold the load for good,
// /dev/zero never ends), nor read past its bound, and is named as the model folder has it.
TEST_F(StreamingFixture, AVocabularyOfAnotherKindIsNeverOpenedAndNamedAsTheFolderHasIt) {
    using namespace std::chrono_literals;
    using velto::testing::StandIns;
    velto::testing::HeldThreadGuard guard("reading a vocabulary of another kind", 10s);
    // The folder name is part of the expected message, which gives the last two parts of the path
    // and not the whole temporary one.
    const auto file = temp.path() / "160ms" / "vocab.json";
    fs::create_directories(file.parent_path());
    StandIns standIns;
    for (const auto standIn : velto::testing::standIns) {
        SCOPED_TRACE(StandIns::describe(standIn));
        guard.beat();
        standIns.place(standIn, file, 16 << 20);
        // The variable needs its name: Tokenizer(file); as a statement would declare a variable
        // called file instead of reading the path. The bound of 16 << 20 is 16777216 bytes.
        EXPECT_EQ(velto::testing::errorOf([&] { Tokenizer tokenizer(file); }),
                  "The model file 160ms/vocab.json " + StandIns::refusal(standIn, 16 << 20) +
                      ". Remove the model and download it again.");
        EXPECT_FALSE(standIns.fifoOpened());
    }
}

// MARK: RNN-T step

class RnntFixture : public StreamingFixture {
protected:
    // Gives a decoder that is driven without an encoder. Each step count has its own folder, so
    // bundles of different shapes do not overwrite each other.
    std::unique_ptr<RnntDecoder> decoder(std::int64_t steps = 1) {
        const auto folder = temp.path() / ("rnnt" + std::to_string(steps));
        writeDecoderAndJoint(folder, steps);
        return std::make_unique<RnntDecoder>(MLModel::load(folder / "decoder.mlmodelc"),
                                             MLModel::load(folder / "joint_decision.mlmodelc"));
    }
    void answers(std::vector<std::int64_t> a) {
        std::lock_guard lock(script->mutex);
        // Fills the current queue directly, since no encoder call is there to move a window into
        // it.
        script->answers.assign(a.begin(), a.end());
    }
    static std::shared_ptr<MLMultiArray> frames(std::int64_t n) {
        auto a = MLMultiArray::make({1, 2, n}, MLMultiArrayDataType::float32);
        for (std::int64_t t = 0; t < n; ++t) a->setValue({0, 0, t}, static_cast<double>(t));
        return a;
    }
};

TEST_F(RnntFixture, FrameRangeFollowsStartLimitAndIgnoreFlag) {
    struct Case {
        // limit is an end index and not a count: start 2 with limit 2 visits nothing. With ignore
        // set the range runs to the last frame, so start 1 of 5 frames visits 1 to 4, and a start
        // past the end visits none.
        std::int64_t frames, start, limit;
        bool ignore;
        std::vector<float> visited;
    } cases[] = {
        {5, 0, 2, false, {0, 1}}, {3, 0, 10, false, {0, 1, 2}}, {5, 1, 2, true, {1, 2, 3, 4}},
        {5, 2, 2, false, {}},     {5, 7, 9, true, {}},
    };
    for (const auto& c : cases) {
        auto d = decoder();
        script->jointFrames.clear();
        script->decoderLabels.clear();
        auto r = d->decodeStep(*frames(c.frames), c.start, c.limit, c.ignore);
        EXPECT_TRUE(r.tokenIds.empty());
        EXPECT_FALSE(r.eouDetected);
        EXPECT_EQ(script->jointFrames, c.visited) << c.frames << " " << c.start << " " << c.limit;
        EXPECT_EQ(script->decoderLabels.size(), c.visited.size());  // one run per blank frame
    }
}

TEST_F(RnntFixture, AtMostTwoSymbolsPerFrameAndTheStateAdvancesOnlyOnTokens) {
    auto d = decoder();
    answers({5, 6, 7, blank, eou});
    auto r = d->decodeStep(*frames(4), 0, 4, false);
    EXPECT_EQ(r.tokenIds, (std::vector<std::int64_t>{5, 6, 7}));
    EXPECT_TRUE(r.eouDetected);
    // Frame 0 twice, frame 1 twice (7, then blank), frame 2 stopped by the end of utterance.
    EXPECT_EQ(script->jointFrames, (std::vector<float>{0, 0, 1, 1, 2}));
    // The label is the last accepted token: blank at the start, then 5, 6 and 7. 7 appears twice
    // because the blank that ended frame 1 did not replace it.
    EXPECT_EQ(script->decoderLabels, (std::vector<std::int64_t>{blank, 5, 6, 7, 7}));
    EXPECT_EQ(d->lastToken(), 7);
    // The decoder ran five times, but its outputs for the blank and the eou answer were not taken
    // over.
    EXPECT_EQ(d->hState()->value(0), 3.0);  // three adopted decoder outputs

    d->reset();
    EXPECT_EQ(d->lastToken(), blank);
    for (const auto& s : {d->hState(), d->cState()})
        for (auto v : s->toFloatVector()) ASSERT_EQ(v, 0.0f);
}

TEST_F(RnntFixture, EndOfUtteranceOnTheFirstAttemptLeavesTheStateAlone) {
    auto d = decoder();
    answers({9});
    d->decodeStep(*frames(1), 0, 1, false);
    const auto h = d->hState();
    answers({eou});
    auto r = d->decodeStep(*frames(3), 0, 3, false);
    EXPECT_TRUE(r.tokenIds.empty());
    EXPECT_TRUE(r.eouDetected);
    // Compares pointers: the state array itself is kept, not replaced by one with equal values.
    EXPECT_EQ(d->hState(), h);
    EXPECT_EQ(d->lastToken(), 9);
}

TEST_F(RnntFixture, ADecoderOutputOfSeveralStepsIsReducedToItsLast) {
    auto d = decoder(3);
    answers({5});
    auto r = d->decodeStep(*frames(1), 0, 1, false);
    EXPECT_EQ(r.tokenIds, (std::vector<std::int64_t>{5}));
    // The joint (which takes [1, 640, 1] only) saw the label of the last step, not -1.
    EXPECT_EQ(script->jointLabels, (std::vector<float>{blank, 5}));
}

// MARK: Windowing

TEST_F(StreamingFixture, WindowsRunWhenAWholeWindowIsBufferedAndAdvanceByTheShift) {
    // A ms320 window is 10080 samples with a shift of 5120, so one window leaves 10080 - 5120 =
    // 4960. At ms160 the shift is 1280: 5120 samples hold windows at 0, 1280 and 2560, and 5120 -
    // 3 * 1280 = 1280 remain.
    struct Case {
        StreamingChunkSize size;
        std::vector<std::size_t> feeds;
        int windows;
        std::size_t left;
    } cases[] = {
        {StreamingChunkSize::ms320, {10079}, 0, 10079},
        {StreamingChunkSize::ms320, {10079, 1}, 1, 4960},
        {StreamingChunkSize::ms160, {5120}, 3, 1280},
    };
    for (const auto& c : cases) {
        auto m = loaded(c.size);
        script->encoderCalls = 0;
        script->audioLengths.clear();
        for (auto n : c.feeds) EXPECT_EQ(m->process(audio(n)), "");
        EXPECT_EQ(script->encoderCalls, c.windows);
        EXPECT_EQ(m->bufferedSamples(), c.left);
        EXPECT_EQ(m->processedChunks(), c.windows);
        // Audio time moves by shifts, as windows overlap: one ms320 window adds 5120 and not
        // 10080.
        EXPECT_EQ(m->totalSamplesProcessed(), c.windows * chunkSizeInfo(c.size).shiftSamples);
        for (auto len : script->audioLengths) EXPECT_EQ(len, chunkSizeInfo(c.size).melFrames);
    }
}

TEST_F(StreamingFixture, BuffersAreConvertedTo16kHzMono) {
    auto m = loaded();
    // 20160 samples at 32 kHz are exactly 10080 at 16 kHz; a conversion that lost even one would
    // leave the window incomplete.
    auto buffer = AudioPCMBuffer::make(AudioFormat::standard(32000, 1), 20160);
    buffer->setFrameLength(20160);
    std::memset(buffer->floatChannel(0), 0, 20160 * sizeof(float));
    m->process(*buffer);  // 10080 samples at 16 kHz: one window
    EXPECT_EQ(script->encoderCalls, 1);
}

TEST_F(StreamingFixture, WithoutModelsAFullWindowFailsAsNotInitialisedAndStaysBuffered) {
    StreamingEouAsrManager m;
    EXPECT_EQ(m.process(audio(100)), "");
    try {
        // The earlier 100 samples made no window, so the lack of models did not show; 10100 do
        // make one. The error comes before anything is removed from the buffer.
        m.process(audio(10000));
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind, ASRError::Kind::notInitialized);
    }
    EXPECT_EQ(m.bufferedSamples(), 10100u);
}

TEST_F(StreamingFixture, EncoderCachesCarryOverAndResetZeroesThem) {
    auto m = loaded();
    // Enough for three windows. The value seen goes up by one per window only if new_pre_cache of
    // one is pre_cache of the next.
    m->process(audio(10080 + 2 * 5120));
    EXPECT_EQ(script->preCacheSeen, (std::vector<float>{0, 1, 2}));
    m->reset();
    m->process(audio(10080));
    EXPECT_EQ(script->preCacheSeen.back(), 0.0f);
}

TEST_F(StreamingFixture, AnEncoderWithoutNewPreCacheKeepsThePreviousOne) {
    BundleOptions o;
    o.withPreCache = false;
    auto m = loaded(StreamingChunkSize::ms320, 1280, o);
    const auto before = m->preCache();
    m->process(audio(10080 + 5120));
    EXPECT_EQ(script->encoderCalls, 2);
    // The same array, not just equal values: with no new cache the old one is left in place.
    EXPECT_EQ(m->preCache(), before);
}

// A failed window is reported and stays at the head of the buffer; the next call runs it again.
TEST_F(StreamingFixture, FailedWindowsAreKeptForTheNextCall) {
    struct Case {
        const char* name;
        BundleOptions options;
        int failEncoder;
        std::string message;
    } cases[] = {
        {"encoder", {}, 1, "encoder failed"},
        {"missing output",
         {.withEncoded = false},
         0,
         "ASR processing failed: Missing encoder output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = loaded(StreamingChunkSize::ms320, 1280, c.options);
        script->encoderCalls = 0;
        script->preCacheSeen.clear();
        script->failEncoderCalls = c.failEncoder;
        try {
            m->process(audio(10080));
            FAIL();
        } catch (const velto::rt::Error& e) {
            EXPECT_EQ(e.description(), c.message);
        }
        EXPECT_EQ(m->bufferedSamples(), 10080u);
        EXPECT_EQ(m->processedChunks(), 0);
        EXPECT_EQ(m->totalSamplesProcessed(), 0);
        // The one-off encoder failure can be retried with an empty call, which runs the buffered
        // window again: two encoder calls, one counted chunk. A bundle without the output would
        // fail the same way each time, so that case checks the caches instead.
        if (c.options.withEncoded) {
            m->process(std::vector<float>{});
            EXPECT_EQ(script->encoderCalls, 2);
            EXPECT_EQ(m->bufferedSamples(), 4960u);
            EXPECT_EQ(m->processedChunks(), 1);
        } else {
            // The caches already took the encoder's new values.
            EXPECT_EQ(m->preCache()->value(0), 1.0);
        }
    }
}

// MARK: Transcript and end of utterance

TEST_F(StreamingFixture, PartialCallbackCarriesTheWholeTranscriptOnlyAfterNewTokens) {
    auto m = loaded();
    std::vector<std::string> partials;
    m->setPartialCallback([&](const std::string& t) { partials.push_back(t); });
    // The middle window brings no token and so no callback. Token 3 has no word mark, hence
    // "worlds" and not "world s".
    scriptWindows({{1}, {}, {2, 3}});
    m->process(audio(10080 + 2 * 5120));
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello worlds"}));
}

TEST_F(StreamingFixture, FinishRunsTheRestAsOneZeroFilledWindowAndEmptiesTheTokens) {
    auto m = loaded();
    scriptWindows({{1}, {2}});
    // 10380 samples in all, so the window leaves 10380 - 5120 = 5260.
    m->process(audio(10080 + 300 - 5120 + 5120));  // one window, 5260 left
    EXPECT_EQ(m->bufferedSamples(), 5260u);
    EXPECT_EQ(m->finish(), "hello world");
    EXPECT_EQ(script->encoderCalls, 2);
    EXPECT_EQ(m->bufferedSamples(), 0u);
    EXPECT_EQ(m->finish(), "");
    EXPECT_EQ(script->encoderCalls, 2);  // nothing buffered: no window
}

// One debounce run. Entry i of windows scripts the encoder call with index i, and confirmedAt and
// elapsed are what the log line has to show.
struct EouCase {
    const char* name;
    StreamingChunkSize size;
    std::int64_t debounce;
    std::vector<std::vector<std::int64_t>> windows;
    int confirmedAt;  // index of the confirming window, -1 for none
    std::int64_t elapsed;
};

class EouDebounce : public StreamingFixture, public ::testing::WithParamInterface<EouCase> {};

TEST_P(EouDebounce, ConfirmsAfterTheDebounceOfAudioTimeWithoutNewWords) {
    const auto& c = GetParam();
    LogCapture logs;
    auto m = loaded(c.size, c.debounce);
    std::vector<std::string> eous;
    std::vector<bool> detectedAfter;
    m->setEouCallback([&](const std::string& t) { eous.push_back(t); });
    scriptWindows(c.windows);
    const auto& info = chunkSizeInfo(c.size);
    // Feeding window minus shift first (10080 - 5120 = 4960 for ms320) runs nothing, and from then
    // on each feed of one shift completes exactly one window. The loop index is therefore the
    // window index.
    m->process(audio(static_cast<std::size_t>(info.windowSamples - info.shiftSamples)));
    for (std::size_t i = 0; i < c.windows.size(); ++i) {
        m->process(audio(static_cast<std::size_t>(info.shiftSamples)));
        detectedAfter.push_back(m->eouDetected());
    }
    for (std::size_t i = 0; i < detectedAfter.size(); ++i)
        EXPECT_EQ(detectedAfter[i], c.confirmedAt >= 0 && static_cast<int>(i) >= c.confirmedAt)
            << i;
    if (c.confirmedAt < 0) {
        EXPECT_TRUE(eous.empty());
        EXPECT_FALSE(logs.contains("EOU confirmed"));
        return;
    }
    // Later eou windows must not call back again, though eouDetected() stays true.
    ASSERT_EQ(eous.size(), 1u);
    EXPECT_EQ(eous[0], "hello");
    EXPECT_TRUE(logs.contains("EOU confirmed at chunk " + std::to_string(c.confirmedAt) +
                              " after " + std::to_string(c.elapsed) + "ms silence"));
}

std::vector<std::vector<std::int64_t>> hello(std::vector<std::vector<std::int64_t>> rest) {
    // Window 0 speaks token 1, so the text is "hello" and the first eou of rest falls in window 1.
    rest.insert(rest.begin(), {1});
    return rest;
}

// The clock starts at the first eou window and counts shifts. ms320_five: from window 1 to 5 is 4
// * 320 = 1280 ms. ms320_broken: the empty window 5 restarts it, and 6 to 9 gives only 960 ms.
// ms320_words_restart: the new word in window 5 does the same, leaving at most 640 ms. ms1600_two:
// one shift of 1600 ms already exceeds 1280. With no debounce the first eou confirms at once.
INSTANTIATE_TEST_SUITE_P(
    Steps, EouDebounce,
    ::testing::Values(
        EouCase{"ms320_five", StreamingChunkSize::ms320, 1280,
                hello({{eou}, {eou}, {eou}, {eou}, {eou}, {eou}, {eou}}), 5, 1280},
        EouCase{"ms320_broken", StreamingChunkSize::ms320, 1280,
                hello({{eou}, {eou}, {eou}, {eou}, {}, {eou}, {eou}, {eou}, {eou}}), -1, 0},
        EouCase{"ms320_words_restart", StreamingChunkSize::ms320, 1280,
                hello({{eou}, {eou}, {eou}, {eou}, {3, eou}, {eou}, {eou}}), -1, 0},
        EouCase{"zero_debounce", StreamingChunkSize::ms320, 0, hello({{eou}}), 1, 0},
        EouCase{"ms1600_two", StreamingChunkSize::ms1600, 1280, hello({{eou}, {eou}}), 2, 1600}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamingFixture, OneConfirmationPerDictationUntilResetKeepingTheCallbacks) {
    LogCapture logs;
    auto m = loaded(StreamingChunkSize::ms320, 0);
    int eous = 0;
    int partials = 0;
    m->setEouCallback([&](const std::string&) { ++eous; });
    m->setPartialCallback([&](const std::string&) { ++partials; });
    // With debounce 0 the first window confirms at once, and the three eou windows after it bring
    // no further callback.
    scriptWindows({{1, eou}, {eou}, {eou}, {eou}});
    m->process(audio(10080 + 3 * 5120));
    EXPECT_EQ(partials, 1);  // the word before the end-of-utterance token counts
    EXPECT_EQ(eous, 1);
    // Reset clears the dictation but not the callbacks, so the next confirmation counts again
    // without setting them anew.
    m->reset();
    EXPECT_FALSE(m->eouDetected());
    EXPECT_EQ(m->totalSamplesProcessed(), 0);
    EXPECT_FALSE(m->eouFirstDetectedAt().has_value());
    scriptWindows({{2}, {eou}});
    m->process(audio(10080 + 5120));
    EXPECT_EQ(partials, 2);
    EXPECT_EQ(eous, 2);
    EXPECT_EQ(m->finish().empty(), false);
}

TEST_F(StreamingFixture, ALoadStoppedByAMissingVocabularyLeavesNoDecoder) {
    // Three bundles but no vocab.json. The full window afterwards shows that the decoder is not in
    // place until the vocabulary has been read.
    const auto folder = writeBundle({}, false);
    StreamingEouAsrManager m(MLModelConfiguration{}, StreamingChunkSize::ms320, 0);
    EXPECT_THROW(m.loadModels(folder), velto::rt::Error);
    EXPECT_THROW(m.process(audio(10080)), ASRError);  // no decoder yet: not initialised
}

TEST_F(StreamingFixture, SilenceIsBufferedAndBadDurationsRefused) {
    auto m = loaded();
    m->appendSilence(0.5);
    // 0.5 s is 8000 samples; the 2080 that follow bring the buffer to exactly 10080, one window.
    EXPECT_EQ(m->bufferedSamples(), 8000u);
    EXPECT_EQ(script->encoderCalls, 0);
    m->process(audio(2080));
    EXPECT_EQ(script->encoderCalls, 1);
    // Durations whose sample count no buffer holds (or no integer does) are refused before
    // anything is appended.
    const double bad[] = {-1.0,
                          std::nan(""),
                          double(INFINITY),
                          StreamingEouAsrManager::maxSilenceSeconds + 1,
                          2e15,
                          1e300,
                          std::numeric_limits<double>::max()};
    // NaN compares false with every number, so a plain range test can let it through, and the
    // largest values would overflow the conversion to a sample count.
    const auto before = m->bufferedSamples();
    for (double seconds : bad) {
        EXPECT_THROW(m->appendSilence(seconds), ASRError) << seconds;
        EXPECT_EQ(m->bufferedSamples(), before) << seconds;
    }
}

TEST_F(StreamingFixture, DebugFeaturesAreDumpedAsJson) {
    auto m = loaded(StreamingChunkSize::ms320, 1280, {}, true);
    m->process(audio(10080));
    m->dumpMelFeatures(temp.path() / "mel.json");
    std::ifstream in(temp.path() / "mel.json");
    std::stringstream text;
    text << in.rdbuf();
    auto json = velto::rt::json::parse(text.str());
    // 128 mel bands by the 64 frames of one ms320 window: 8192 values.
    EXPECT_EQ(json["count"].get<int>(), 128 * 64);
    EXPECT_EQ(json["mel_features"].size(), 128u * 64u);
}

TEST_F(StreamingFixture, InitialisationLogsTheWindowLengthAndDebounce) {
    LogCapture logs;
    // 10080 samples at 16 kHz are 630 ms: the log gives the window length, not the 320 ms of the
    // size's name. The capture must be there first, as the constructor writes the line.
    StreamingEouAsrManager m(MLModelConfiguration{}, StreamingChunkSize::ms320, 1280);
    EXPECT_TRUE(logs.contains("Initialized with chunk size: 630ms, EOU debounce: 1280ms"));
}

// Whole calls are serialised: overlapping feeders never run a window twice or lose one.
TEST_F(StreamingFixture, OverlappingProcessCallsRunEachWindowOnce) {
    auto m = loaded(StreamingChunkSize::ms160);
    std::vector<std::thread> feeders;
    // 4 feeders * 20 calls * 64 samples = 5120. The samples are all alike, so the order in which
    // the feeders get in does not matter.
    for (int t = 0; t < 4; ++t)
        feeders.emplace_back([&] {
            for (int i = 0; i < 20; ++i) m->process(audio(64));
        });
    for (auto& f : feeders) f.join();
    // 5120 samples: windows at 0, 1280 and 2560.
    EXPECT_EQ(script->encoderCalls, 3);
    EXPECT_EQ(m->bufferedSamples(), 1280u);
}

TEST(StreamingAsrErrorTest, Descriptions) {
    EXPECT_EQ(StreamingAsrError::modelsNotLoaded().description(),
              "ASR models have not been loaded");
    EXPECT_EQ(StreamingAsrError::invalidConfiguration("chunk").description(),
              "Invalid configuration: chunk");
    EXPECT_EQ(StreamingAsrError::streamAlreadyExists(AudioSource::system).description(),
              "A stream already exists for source: system");
    EXPECT_EQ(StreamingAsrError::bufferOverflow().description(), "Audio buffer overflow occurred");
    // The cause travels as an exception pointer, and its own message ends the text.
    EXPECT_EQ(StreamingAsrError::modelProcessingFailed(
                  std::make_exception_ptr(velto::rt::GenericError("boom")))
                  .description(),
              "Model processing failed: boom");
}

}  // namespace
