// The on-device diarizer's loader: one load for concurrent first requests, no failed load kept,
// and its segments as turns.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Velto/Services/Transcription/DiarizationClient.h"
#include "runtime/Clock.h"
#include "runtime/Error.h"
#include "runtime/Task.h"

namespace velto {
namespace {

TEST(DiarizerLoader, ConcurrentFirstRequestsShareOneLoadAndAFailedLoadIsNotKept) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> loads{0};
    std::atomic<bool> fail{true};
    LocalOfflineDiarizerLoader loader([&]() -> LocalOfflineDiarizerLoader::Diarizer {
        ++loads;
        std::unique_lock lock(m);
        // Keeps the first load open until the test has seen the second request join it.
        cv.wait(lock, [&] { return release; });
        if (fail) throw rt::GenericError("no models");
        return std::make_shared<sonaro::OfflineDiarizerManager>();
    });
    auto client = DiarizationClient::live(loader);
    auto a = std::async(std::launch::async, [&] { client.prepareModels(); });
    while (loads == 0) std::this_thread::yield();
    // Started only once the first request is inside the load. The wait on sharedWaits that follows
    // matters as much: released earlier, the load could fail before this request arrived, which
    // would then begin a load of its own and make the count 2.
    auto b = std::async(std::launch::async, [&] { client.prepareModels(); });
    while (loader.sharedWaits() == 0) std::this_thread::yield();
    {
        // Set under the mutex so the change cannot fall between the loader's check of the flag and
        // its sleep, where the notification would be missed.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_THROW(a.get(), rt::GenericError);
    EXPECT_THROW(b.get(), rt::GenericError);
    EXPECT_EQ(loads, 1);
    fail = false;
    // The release flag is still set, so this load returns at once and raises the count from 1 to
    // 2; the second call must not raise it to 3.
    client.prepareModels();
    client.prepareModels();
    EXPECT_EQ(loads, 2);  // once loaded, kept
    // A missing file is refused before any model work.
    EXPECT_THROW(client.diarize("/nowhere/audio.wav"), DiarizationError);
}

// A cancelled request stops waiting for a load it shares; the load goes on for the request that
// still waits, and is kept.
TEST(DiarizerLoader, ACancelledRequestLeavesASharedLoadToTheOneStillWaiting) {
    auto clock = std::make_shared<rt::TestClock>();
    std::atomic<int> loads{0};
    LocalOfflineDiarizerLoader loader([&]() -> LocalOfflineDiarizerLoader::Diarizer {
        ++loads;
        // Sleeps on the test clock, so the load lasts exactly until the test advances it by 60 s.
        clock->sleep(rt::seconds(60));
        return std::make_shared<sonaro::OfflineDiarizerManager>();
    });
    auto quitting = rt::CancelState::make();
    // Bound to its own cancel state, so cancelling it touches neither the second request nor, as
    // checked below, the load it started.
    auto first = rt::Task::spawnWith(quitting, [&] { return loader.diarizer(); });
    while (clock->pendingCount() == 0) std::this_thread::yield();
    auto second = rt::Task::detached([&] { return loader.diarizer(); });
    while (loader.sharedWaits() == 0) std::this_thread::yield();

    quitting->cancel();
    // The clock has not moved, so the first request can finish here only by giving up its wait.
    EXPECT_TRUE(rt::waitForTasksToRest());
    EXPECT_TRUE(first.isFinished());
    EXPECT_FALSE(second.isFinished());
    EXPECT_EQ(clock->pendingCount(), 1u);  // the load still runs
    clock->advance(rt::seconds(60));
    // The load has succeeded by now, yet the cancelled request still reports its cancellation.
    EXPECT_THROW(first.value(), rt::CancellationError);
    const auto diarizer = second.value();
    EXPECT_NE(diarizer, nullptr);
    EXPECT_EQ(loader.diarizer(), diarizer);
    EXPECT_EQ(loads, 1);
}

TEST(DiarizerLoader, SegmentsBecomeTurnsWithDoubleTimesAndNoConfidence) {
    sonaro::DiarizationResult result;
    EXPECT_TRUE(LocalOfflineDiarizerLoader::turns(result).empty());
    // The later segment comes first on purpose: turns keep the order given and are not sorted by
    // time. 1.5 and 2.25 are exact in binary, so the float times can be compared with == once
    // widened to double.
    result.segments.emplace_back("S1", std::vector<float>{}, 1.5f, 2.25f, 0.7f);
    result.segments.emplace_back("S0", std::vector<float>{}, 0.0f, 1.0f, 0.9f);
    auto turns = LocalOfflineDiarizerLoader::turns(result);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].speakerId, "S1");
    EXPECT_EQ(turns[0].startTime, 1.5);
    EXPECT_EQ(turns[0].endTime, 2.25);
    // The segment's last value, 0.7, is not passed on as a confidence.
    EXPECT_FALSE(turns[0].confidence);
    EXPECT_EQ(turns[1].speakerId, "S0");
    EXPECT_EQ(DiarizationError(DiarizationError::Kind::missingTimestamps).description(),
              "Missing timestamps.");
}

}  // namespace
}  // namespace velto
