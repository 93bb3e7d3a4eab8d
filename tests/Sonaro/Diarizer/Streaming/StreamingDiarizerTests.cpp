// The streaming diarizer over fake segmentation and embedding model kinds: chunking, audio
// checks, the two model runners, the whole chunked pipeline with its speaker database, and the
// models' loading from the hub layout.
#include <gtest/gtest.h>

#include <cmath>

#include "Sonaro/Diarizer/DiarizerError.h"
#include "Sonaro/Diarizer/Sortformer/SortformerModels.h"
#include "Sonaro/Diarizer/Streaming/DiarizerManager.h"
#include "Sonaro/Shared/Download/ModelRegistry.h"
#include "tests/Sonaro/Diarizer/Streaming/StreamingDiarizerTestSupport.h"
#include "tests/Sonaro/HubTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

namespace sonaro {
namespace {

namespace fs = std::filesystem;
using testing::FakeStreamingKinds;
using testing::FrameRun;
using testing::LogCapture;
using testing::TempDir;
using testing::frameValue;
using testing::windowAudio;

// ---- chunking ----

TEST(DiarizerChunking, ChunkSizesAndSteps) {
    // Duration and overlap are each rounded to whole seconds before they become samples, with
    // halves going up. For 10.5 and 2.5 that gives 11 s and 3 s, so the chunk is 11 x 16000 =
    // 176000 samples and the step (11 - 3) x 16000 = 128000. A step below zero, as in the last
    // case, is returned rather than refused.
    struct Case {
        float duration, overlap;
        std::int64_t chunkSize, step;
    } cases[] = {
        {10, 0, 160000, 160000}, {10.4f, 0, 160000, 160000}, {10.5f, 2.5f, 176000, 128000},
        {5, 7, 80000, -32000},  // no chunk at all
    };
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        const auto chunking = DiarizerChunking::of(config, 16000);
        EXPECT_EQ(chunking.chunkSize, c.chunkSize) << c.duration;
        EXPECT_EQ(chunking.step, c.step) << c.duration;
    }
}

// Configurations that cannot be cut into chunks are refused instead of looping for ever or
// overflowing.
TEST(DiarizerChunking, UnusableConfigurationsAreRefused) {
    // 9.6 rounds to 10 s, the same as the chunk, so the step would be 0 and cutting would never
    // advance. 0.4 rounds to a chunk of 0 s. The infinite, NaN and 1e30 values must be caught
    // before they are converted to an integer sample count.
    struct Case {
        const char* name;
        float duration, overlap;
        std::int64_t rate;
    } cases[] = {
        {"overlap rounds to the chunk", 10, 9.6f, 16000},
        {"infinite duration", INFINITY, 0, 16000},
        {"not a number", NAN, 0, 16000},
        {"infinite overlap", 10, -INFINITY, 16000},
        {"beyond a day", 1e30f, 0, 16000},
        {"a chunk under a second", 0.4f, 0, 16000},
        {"another sample rate", 10, 0, 44100},
    };
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        try {
            // Reaching the line after this call means nothing was thrown. The failure is recorded
            // without stopping, so the remaining cases still run and each one reports under its
            // own name.
            DiarizerChunking::of(config, c.rate);
            ADD_FAILURE() << c.name;
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.kind, DiarizerError::Kind::processingFailed) << c.name;
        }
    }
}

TEST(AudioValidation, AudioAndEmbeddingChecks) {
    AudioValidation v;
    // Empty input reports all three issues at once and in this order: the checks do not stop at
    // the first failure, and the duration is 0 rather than a division gone wrong.
    auto none = v.validateAudio({});
    EXPECT_FALSE(none.isValid);
    EXPECT_EQ(none.durationSeconds, 0);
    EXPECT_EQ(none.issues, (std::vector<std::string>{"Audio too short (minimum 1 second)", "No audio data",
                                                      "Audio too quiet or silent"}));
    // 16000 samples are one second at 16 kHz, so a clip of exactly the minimum length passes.
    const std::vector<float> half(16000, 0.5f);
    EXPECT_TRUE(v.validateAudio(half).isValid);
    // An all-zero vector has no direction to compare. The accepted vector below is small but
    // usable: 256 values of 0.01 have the norm 16 x 0.01 = 0.16.
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>(256, 0)));
    // One infinite value among 256 is enough to refuse the whole embedding.
    auto infinite = std::vector<float>(256, 1);
    infinite[3] = INFINITY;
    EXPECT_FALSE(v.validateEmbedding(infinite));
    EXPECT_TRUE(v.validateEmbedding(std::vector<float>(256, 0.01f)));
}

// ---- model runners ----

TEST(SegmentationProcessor, DecodesThePowersetWithTiesToTheLowerClass) {
    // The shape is one chunk, four frames and seven classes, so the score of class c in frame f
    // sits at the flat index f x 7 + c.
    auto scores = MLMultiArray::make({1, 4, 7}, MLMultiArrayDataType::float32);
    const float rows[4][7] = {{0, 5, 5, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 9, 0}, {1, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 3}};
    for (int f = 0; f < 4; ++f)
        for (int c = 0; c < 7; ++c) scores->setValue(f * 7 + c, rows[f][c]);
    // The best class of each frame becomes a set of active local speakers. Frame 0 ties classes 1
    // and 2 at score 5 and takes class 1, which is speaker 0 alone. Class 5 stands for speakers 0
    // and 2, class 6 for speakers 1 and 2, and class 0 for silence.
    const auto activity = SegmentationProcessor::decode(*scores);
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0], (std::vector<std::vector<float>>{{1, 0, 0}, {1, 0, 1}, {0, 0, 0}, {0, 1, 1}}));
}

// Keeps the fake model kinds and a temporary folder alive for the whole test. The pipeline and hub
// fixtures below build on it, so they all load their models the same way.
class StreamingModelsTest : public ::testing::Test {
protected:
    FakeStreamingKinds kinds;
    TempDir dir;
    // The hub tests rely on this exact path: it is where a download into the Models folder looks
    // for its local copy and puts the fetched one.
    fs::path repository() const { return dir.path() / "Models" / "speaker-diarization-coreml"; }
    // Bundles are written only when the folder does not exist yet, so a second call in the same
    // test loads the files already there instead of writing over them.
    DiarizerModels models() {
        if (!fs::exists(repository())) testing::writeStreamingDiarizerModels(repository());
        return DiarizerModels::load(repository() / "pyannote_segmentation.mlmodelc",
                                    repository() / "wespeaker_v2.mlmodelc");
    }
};

TEST_F(StreamingModelsTest, SegmentationPadsAShortSlice) {
    SegmentationProcessor processor;
    // Speech is laid out up to frame 300, but the cut at 80000 of 160000 samples falls near frame
    // 294 of 589. The slice therefore ends while the speaker is still talking, and the silence
    // expected at frame 400 can only come from the padding.
    auto audio = windowAudio({{0, 300, 1, 2}});
    audio.resize(80000);
    const auto [activity, output] = processor.getSegments(audio, *models().segmentationModel, 160000);
    EXPECT_EQ(activity[0][0], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(activity[0][290], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(activity[0][400], (std::vector<float>{0, 0, 0})) << "zeros after the slice";
    ASSERT_TRUE(output);
}

TEST_F(StreamingModelsTest, EmbeddingsPerMaskSkipTheQuietOnes) {
    EmbeddingExtractor extractor(models().embeddingModel);
    const auto audio = windowAudio({{0, 300, 1, 3}, {300, 589, 2, 4}});
    // One mask per local speaker, with one value per frame of the window. The first and third
    // cover the two voices; the second has 9 active frames, one short of the minimum of 10 passed
    // below.
    std::vector<float> first(589, 0), second(589, 0), third(589, 0);
    std::fill(first.begin(), first.begin() + 300, 1.0f);
    std::fill(second.begin(), second.begin() + 9, 1.0f);
    std::fill(third.begin() + 300, third.end(), 1.0f);
    const auto embeddings = extractor.getEmbeddings(audio, {first, second, third}, 10);
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_EQ(embeddings[0], testing::voiceEmbedding(3));
    // A mask that is skipped still gets an entry, filled with zeros, so that the index of an
    // embedding stays the index of its local speaker.
    EXPECT_EQ(embeddings[1], std::vector<float>(256, 0.0f));
    EXPECT_EQ(embeddings[2], testing::voiceEmbedding(4));
    EXPECT_TRUE(extractor.getEmbeddings(audio, {}, 10).empty());

    // Half a window is repeated to fill it, and the mask with it: its first half carries the
    // voice of the audio's first frames.
    std::vector<float> shortAudio(audio.begin(), audio.begin() + 80000);
    // The mask keeps its full 589 values although the audio is half as long. Its 100 active frames
    // lie inside the first voice's 300, hence voice 3.
    std::vector<float> firstHalf(589, 0.0f);
    std::fill(firstHalf.begin(), firstHalf.begin() + 100, 1.0f);
    EXPECT_EQ(extractor.getEmbeddings(shortAudio, {firstHalf}, 10)[0], testing::voiceEmbedding(3));
}

// ---- the pipeline ----

class StreamingDiarizerTest : public StreamingModelsTest {
protected:
    // Hands out a manager that is ready to use. The models have to be given through initialize
    // first: the tests below show that a manager without them throws.
    std::unique_ptr<DiarizerManager> readyManager(DiarizerConfig config = {}) {
        auto manager = std::make_unique<DiarizerManager>(config);
        manager->initialize(models());
        return manager;
    }
    // Whole seconds of audio; each run is (first second, last second, voice) as local speaker 0
    // or 1 (class 1 or 2).
    static std::vector<float> conversation(double seconds, const std::vector<std::tuple<double, double, int, int>>& turns) {
        // Everything starts as class 0, which is silence. Each turn then overwrites its span with
        // one constant sample value that encodes its class and voice, which is what the fake
        // models answer from. A time of 2.1 s becomes sample 33600, and the end of a turn is
        // exclusive.
        std::vector<float> audio(static_cast<std::size_t>(seconds * 16000), frameValue(0, 0));
        for (auto [from, to, cls, voice] : turns)
            std::fill(audio.begin() + static_cast<std::ptrdiff_t>(from * 16000),
                      audio.begin() + static_cast<std::ptrdiff_t>(to * 16000), frameValue(cls, voice));
        return audio;
    }
};

// Local speaker numbers mean something only within one chunk, so identity has to come from
// comparing embeddings with the speaker database. The turns swap the local numbers of both voices
// between chunks to prove that.
TEST_F(StreamingDiarizerTest, SpeakersCarryFromChunkToChunkAndCallToCall) {
    DiarizerConfig config;
    config.debugMode = true;
    auto owner = readyManager(config);
    auto& manager = *owner;
    EXPECT_THROW(DiarizerManager().performCompleteDiarization(std::vector<float>(16000)), DiarizerError);

    // Voice 3 speaks in both chunks, as local speaker 0 in the first and 1 in the second.
    const auto audio = conversation(25, {{0, 4, 1, 3}, {5, 9, 2, 5}, {12, 15, 2, 3}, {20, 23, 1, 5}});
    // The third argument is the time at which this audio starts. It is added to the times of the
    // segments, so the turn from 0 to 4 s is reported as 100 to 104 s.
    const auto result = manager.performCompleteDiarization(audio, 16000, 100);
    ASSERT_EQ(result.segments.size(), 4u);
    const auto& s = result.segments;
    EXPECT_EQ(s[0].speakerId, "1");
    EXPECT_EQ(s[1].speakerId, "2");
    EXPECT_EQ(s[2].speakerId, "1");
    EXPECT_EQ(s[3].speakerId, "2");
    // The tolerance of 0.02 s is a little more than one frame of 0.016875 s, because segment edges
    // can only fall on frame borders.
    EXPECT_NEAR(s[0].startTimeSeconds, 100, 0.02);
    EXPECT_NEAR(s[0].endTimeSeconds, 104, 0.02);
    EXPECT_NEAR(s[2].startTimeSeconds, 112, 0.02);
    EXPECT_NEAR(s[3].startTimeSeconds, 120, 0.02);
    EXPECT_EQ(s[0].embedding, testing::voiceEmbedding(3)) << "as the model gave it";
    ASSERT_TRUE(result.timings);
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);

    // The database outlives the call. Voice 5 comes back as local speaker 0 and still gets the id
    // 2 from the first call, and no third speaker is created.
    const auto again = manager.performCompleteDiarization(conversation(5, {{0, 3, 1, 5}}));
    ASSERT_EQ(again.segments.size(), 1u);
    EXPECT_EQ(again.segments[0].speakerId, "2");
    EXPECT_EQ(manager.speakerManager().speakerCount(), 2u);
}

// Calls buildSegments directly with hand-made frame activity, so the limits on run length can be
// tested to the frame without any model in between.
TEST_F(StreamingDiarizerTest, SegmentBuildingThresholds) {
    auto owner = readyManager();
    auto& manager = *owner;
    const std::vector<float> embedding = testing::voiceEmbedding(1);
    std::vector<std::vector<float>> frames(589, std::vector<float>(3, 0.0f));
    auto activate = [&](int first, int end, int speaker) {
        for (int f = first; f < end; ++f) frames[static_cast<std::size_t>(f)][static_cast<std::size_t>(speaker)] = 1;
    };
    activate(0, 59, 0);     // 0.995625 s: dropped
    activate(100, 160, 0);  // 1.0125 s: a segment
    activate(300, 400, 1);
    // Total active frames per local speaker: 59 + 60 = 119 for the first, dropped run included,
    // 100 for the second and none for the third, whose id is therefore empty.
    std::vector<float> activity{119, 100, 0};
    const auto segments = manager.buildSegments(frames, {embedding, embedding, embedding}, {"a", "b", ""}, activity, 0);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].speakerId, "a");
    // A time is the frame index times 0.016875 s, so the run starting at frame 100 begins at
    // 1.6875 s. The last argument of buildSegments, the offset, is 0 here.
    EXPECT_NEAR(segments[0].startTimeSeconds, 100 * 0.016875, 1e-4);
    EXPECT_NEAR(segments[0].durationSeconds(), 1.0125, 1e-4);
    // Quality: min(norm / 10, 1) x activity / run length; above 1 for a busy speaker.
    EXPECT_NEAR(segments[0].qualityScore, 119.0 / 60, 1e-4);
    EXPECT_EQ(segments[1].speakerId, "b");

    // A speaker active in exactly minActiveFramesCount frames gets no id and no segment.
    std::vector<std::vector<float>> ten(589, std::vector<float>(3, 0.0f));
    for (int f = 0; f < 10; ++f) ten[static_cast<std::size_t>(f)][0] = 1;
    EXPECT_TRUE(manager.buildSegments(ten, {embedding}, {"a"}, {10, 0, 0}, 0).size() == 0);
}

TEST_F(StreamingDiarizerTest, OverlapOnlySpeechMakesNoSegmentsAndShortSpeechNoSpeaker) {
    auto owner = readyManager();
    auto& manager = *owner;
    // Class 4 is local speakers 0 and 1 together for the whole chunk: both masks are empty.
    const auto overlapped = manager.performCompleteDiarization(conversation(10, {{0, 10, 4, 1}}));
    EXPECT_TRUE(overlapped.segments.empty());
    EXPECT_EQ(manager.speakerManager().speakerCount(), 0u);
    // A turn of 0.1 s is 1600 samples, about six frames, which is under the ten active frames a
    // speaker must exceed.
    const auto shortSpeech = manager.performCompleteDiarization(conversation(10, {{2, 2.1, 1, 1}}));
    EXPECT_TRUE(shortSpeech.segments.empty());
}

TEST_F(StreamingDiarizerTest, KnownSpeakersAndWholeClipEmbeddings) {
    auto owner = readyManager();
    auto& manager = *owner;
    EXPECT_THROW(DiarizerManager().extractSpeakerEmbedding(std::vector<float>(16000)), DiarizerError);
    const auto clip = conversation(3, {{0, 3, 1, 6}});
    // The whole clip gives a single embedding, which can be registered as a known speaker and then
    // matched by later diarization.
    const auto embedding = manager.extractSpeakerEmbedding(clip);
    EXPECT_EQ(embedding, testing::voiceEmbedding(6));
    manager.initializeKnownSpeakers({Speaker("alice", "Alice", embedding)});
    // The same voice now speaks as local speaker 1, yet the segment carries the registered id
    // instead of a new number.
    const auto result = manager.performCompleteDiarization(conversation(5, {{1, 4, 2, 6}}));
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].speakerId, "alice");
    // After cleanup the manager behaves like one that was never initialized: it reports itself
    // unavailable and diarizing throws.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THROW(manager.performCompleteDiarization(clip), DiarizerError);
}

// ---- loading from the hub layout ----

class StreamingHubTest : public StreamingModelsTest {
protected:
    // The base URL and the shared session are static state that outlives a test, so both are reset
    // here. The members, hub included, are already constructed when this runs.
    void SetUp() override {
        ModelRegistry::setBaseURL(std::nullopt);
        DownloadUtils::resetSharedSession();
    }
    // Stalled requests are released before the session is reset, so that nothing is left waiting
    // on the server. This runs before the members, and with them the hub, are destroyed.
    void TearDown() override {
        hub.server.releaseAllStalls();
        DownloadUtils::resetSharedSession();
    }
    // The repository's bundles as the hub serves them.
    void serveDiarizer() {
        // The staging folder lies outside Models, so the files to be served cannot be mistaken for
        // a local copy.
        const auto staging = dir.path() / "staging";
        testing::writeStreamingDiarizerModels(staging);
        for (const auto& [path, content] : hubtest::readTree(staging))
            hub.addFile("Quorvi/speaker-diarization-coreml", path, content);
    }
    fs::path modelsDir() const { return dir.path() / "Models"; }

    hubtest::FakeHub hub;
    // Must stay declared after hub: it is constructed from it, and reverse destruction order ends
    // the environment while the hub still exists.
    hubtest::HubEnvironment environment{hub};
};

// A damaged copy is removed (only the repository's own folder) and fetched once more; the
// caller's folder and everything beside the repository folder stay.
TEST_F(StreamingHubTest, ADamagedCopyIsFetchedAgainAndNothingElseIsRemoved) {
    serveDiarizer();
    testing::writeStreamingDiarizerModels(repository());
    // Without this file the embedding bundle is present but cannot be loaded, which forces the
    // path that deletes and downloads again.
    fs::remove(repository() / "wespeaker_v2.mlmodelc" / "coremldata.bin");
    hubtest::writeFile(modelsDir() / "notes.txt", "mine");
    hubtest::writeFile(modelsDir() / "Custom" / "keep.txt", "mine too");
    LogCapture logs;
    // The folder passed in is Custom, but the repository folder used is its sibling under Models.
    // Deleting the folder that was passed in would take keep.txt with it.
    const auto models = DiarizerModels::download(modelsDir() / "Custom");
    ASSERT_TRUE(models.segmentationModel);
    ASSERT_TRUE(models.embeddingModel);
    EXPECT_TRUE(logs.contains("First load failed: "));
    EXPECT_TRUE(logs.contains("Deleting cache and re-downloading\xE2\x80\xA6"));
    EXPECT_EQ(hubtest::readFile(modelsDir() / "notes.txt"), "mine");
    EXPECT_EQ(hubtest::readFile(modelsDir() / "Custom" / "keep.txt"), "mine too");
    EXPECT_TRUE(fs::exists(repository() / "wespeaker_v2.mlmodelc" / "coremldata.bin"));
}

// A network failure says nothing about the local copy: nothing is deleted.
TEST_F(StreamingHubTest, ANetworkFailureDeletesNothing) {
    hub.setListing("Quorvi/speaker-diarization-coreml", "",
                   velto::devserver::Response::text("unavailable", 503));
    // Only one of the two bundles exists locally, so loading needs the hub, whose listing answers
    // 503.
    testing::writeStreamSegmentationBundle(repository() / "pyannote_segmentation.mlmodelc");
    LogCapture logs;
    EXPECT_ANY_THROW(DiarizerModels::download(repository()));
    EXPECT_TRUE(logs.contains("First load failed: "));
    // The first attempt fails here just as it does for a damaged copy; the missing log line is
    // what shows that the deleting branch was not taken.
    EXPECT_FALSE(logs.contains("Deleting cache"));
    EXPECT_TRUE(fs::exists(repository() / "pyannote_segmentation.mlmodelc" / "coremldata.bin"));
}

TEST_F(StreamingHubTest, SortformerBundlesByConfiguration) {
    auto odd = SortformerConfig::defaultConfig();
    // With this value the configuration corresponds to no bundle that can be loaded. The request
    // count of 0 below shows that it is refused before anything is asked of the hub.
    odd.fifoLen = 100;
    try {
        SortformerModels::loadFromHuggingFace(odd, modelsDir());
        FAIL();
    } catch (const SortformerError& e) {
        EXPECT_EQ(e.description(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_EQ(hub.server.requestCount(), 0u);

    // The registration lasts until the end of the test and has to be in place before the bundle is
    // loaded below.
    testing::FakeSortformerKindRegistration kind;
    const auto staging = dir.path() / "staging" / "SortformerV2.mlmodelc";
    testing::writeSortformerBundle(staging);
    // The paths from readTree are relative to the bundle itself, so the bundle's name is put back
    // in front to match the layout of the repository.
    for (const auto& [path, content] : hubtest::readTree(staging))
        hub.addFile("Quorvi/diar-streaming-sortformer-coreml", "SortformerV2.mlmodelc/" + path, content);
    auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), modelsDir());
    ASSERT_TRUE(models.mainModel());
    // The download goes into a sortformer subfolder of the folder passed in, not directly into it.
    EXPECT_TRUE(fs::exists(modelsDir() / "sortformer" / "SortformerV2.mlmodelc" / "coremldata.bin"));
}

}  // namespace
}  // namespace sonaro
