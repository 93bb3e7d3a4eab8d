// The speaker database and the streaming paths used from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "Sonaro/Diarizer/Sortformer/SortformerDiarizer.h"
#include "Sonaro/Diarizer/Streaming/DiarizerManager.h"
#include "tests/Sonaro/Diarizer/Streaming/StreamingDiarizerTestSupport.h"
#include "tests/Sonaro/SonaroTestSupport.h"

namespace sonaro {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::voiceEmbedding;

// Writers assign segments of a few voices while readers take copies and statistics and the
// settings change underneath: every voice ends up as exactly one speaker.
TEST(SpeakerDatabaseThreads, ConcurrentAssignmentsReadsAndSettings) {
    LogCapture logs;
    SpeakerManager db;
    // 4 writers x 60 rounds make 240 assignments. Since 60 is a multiple of 6, each writer passes
    // each voice exactly 10 times.
    constexpr int voices = 6, writers = 4, rounds = 60;
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            // Starting at w makes the writers begin with different voices, so first assignments of
            // new speakers race with each other. A failed ASSERT leaves only this lambda, so the
            // other threads carry on and can still be joined.
            for (int r = 0; r < rounds; ++r) {
                auto speaker = db.assignSpeaker(voiceEmbedding((w + r) % voices), 2.0f);
                ASSERT_TRUE(speaker);
            }
        });
    std::thread reader([&] {
        while (writing) {
            // If the map held the stored records, these increments would show up in the total
            // duration checked at the end.
            for (auto& [id, speaker] : db.getAllSpeakers()) speaker.duration += 1;  // a copy
            db.getGlobalSpeakerStats();
            db.findSpeaker(voiceEmbedding(1));
            db.findMergeablePairs();
            db.getSpeakerList();
        }
    });
    std::thread settings([&] {
        while (writing) {
            // The changing threshold cannot alter the outcome: a repeated voice has distance 0 to
            // its speaker, below both 0.5 and 0.56.
            db.setEmbeddingThreshold(db.embeddingThreshold() == 0.56f ? 0.5f : 0.56f);
            db.setMinSpeechDuration(1.0f);
            (void)db.speakerThreshold();
        }
    });
    // The writers are joined before the flag drops, so the reader and the settings thread keep
    // working until the last assignment is done.
    for (auto& t : threads) t.join();
    writing = false;
    reader.join();
    settings.join();

    EXPECT_EQ(db.speakerCount(), static_cast<std::size_t>(voices));
    // Which voice gets which number depends on the scheduling, so only the set of ids is compared.
    // A voice created twice would add a seventh.
    const auto ids = db.speakerIds();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
              (std::set<std::string>{"1", "2", "3", "4", "5", "6"}));
    // Expected is 2 s x 4 x 60 = 480 s; a lost update would make it smaller.
    float total = 0;
    for (const auto& speaker : db.getSpeakerList()) total += speaker.duration;
    EXPECT_FLOAT_EQ(total, 2.0f * writers * rounds) << "every segment counted once, copies untouched";
}

// One thread diarizes while another reads the diarizer's database and adjusts its settings.
TEST(StreamingPathThreads, DiarizingWhileTheDatabaseIsRead) {
    LogCapture logs;
    testing::FakeStreamingKinds kinds;
    TempDir dir;
    testing::writeStreamingDiarizerModels(dir.path());
    DiarizerManager manager;
    manager.initialize(DiarizerModels::load(dir.path() / "pyannote_segmentation.mlmodelc",
                                            dir.path() / "wespeaker_v2.mlmodelc"));
    std::vector<float> audio(30 * 16000, testing::frameValue(0, 0));
    // Each ten-second chunk opens with 64000 samples, or 4 s, of speech by a voice of its own. The
    // local speaker class alternates 1, 2, 1, so the third chunk reuses the first one's class with
    // another voice and still has to become a new speaker.
    for (int chunk = 0; chunk < 3; ++chunk)
        std::fill(audio.begin() + chunk * 160000, audio.begin() + chunk * 160000 + 64000,
                  testing::frameValue(1 + chunk % 2, chunk));
    std::atomic<bool> running{true};
    std::thread reader([&] {
        while (running) {
            manager.speakerManager().getGlobalSpeakerStats();
            manager.speakerManager().getAllSpeakers();
            manager.speakerManager().setMinEmbeddingUpdateDuration(2.0f);
        }
    });
    const auto result = manager.performCompleteDiarization(audio);
    // The reader loops until this flag drops, so it must be cleared before the join or the join
    // would never return.
    running = false;
    reader.join();
    EXPECT_EQ(result.segments.size(), 3u);
    EXPECT_EQ(manager.speakerManager().speakerCount(), 3u);
}

// One thread streams audio into the Sortformer diarizer while another reads its state.
TEST(StreamingPathThreads, SortformerStreamsWhileItsStateIsRead) {
    LogCapture logs;
    testing::FakeSortformerKindRegistration kind;
    TempDir dir;
    testing::writeSortformerBundle(dir.path() / "SortformerV2.mlmodelc");
    SortformerDiarizer diarizer;
    diarizer.initialize(dir.path() / "SortformerV2.mlmodelc");
    const auto audio = testing::toneConversation({{0, 2}, {1, 2}});
    std::atomic<bool> running{true};
    std::thread reader([&] {
        while (running) {
            (void)diarizer.state();
            (void)diarizer.numFramesProcessed();
            (void)diarizer.isAvailable();
        }
    });
    std::int64_t frames = 0;
    // Audio goes in as pieces of 4000 samples, the last one possibly shorter. A call may return
    // nothing when it has no new frames to report, and only returned results add to the sum, which
    // must match the diarizer's own frame counter.
    for (std::size_t i = 0; i < audio.size(); i += 4000)
        if (auto r = diarizer.processSamples(std::span(audio).subspan(i, std::min<std::size_t>(4000, audio.size() - i))))
            frames += r->frameCount;
    running = false;
    reader.join();
    EXPECT_EQ(diarizer.numFramesProcessed(), frames);
    EXPECT_GT(frames, 0);
}

}  // namespace
}  // namespace sonaro
