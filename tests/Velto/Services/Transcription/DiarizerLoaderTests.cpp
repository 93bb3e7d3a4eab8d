// The on-device diarizer's loader: one load for concurrent first requests, no failed load kept,
// and its segments as turns.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Velto/Services/Transcription/DiarizationClient.h"
#include "runtime/Error.h"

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
        cv.wait(lock, [&] { return release; });
        if (fail) throw rt::GenericError("no models");
        return std::make_shared<sonaro::OfflineDiarizerManager>();
    });
    auto client = DiarizationClient::live(loader);
    auto a = std::async(std::launch::async, [&] { client.prepareModels(); });
    while (loads == 0) std::this_thread::yield();
    auto b = std::async(std::launch::async, [&] { client.prepareModels(); });
    while (loader.sharedWaits() == 0) std::this_thread::yield();
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_THROW(a.get(), rt::GenericError);
    EXPECT_THROW(b.get(), rt::GenericError);
    EXPECT_EQ(loads, 1);
    fail = false;
    client.prepareModels();
    client.prepareModels();
    EXPECT_EQ(loads, 2);  // once loaded, kept
    // A missing file is refused before any model work.
    EXPECT_THROW(client.diarize("/nowhere/audio.wav"), DiarizationError);
}

TEST(DiarizerLoader, SegmentsBecomeTurnsWithDoubleTimesAndNoConfidence) {
    sonaro::DiarizationResult result;
    EXPECT_TRUE(LocalOfflineDiarizerLoader::turns(result).empty());
    result.segments.emplace_back("S1", std::vector<float>{}, 1.5f, 2.25f, 0.7f);
    result.segments.emplace_back("S0", std::vector<float>{}, 0.0f, 1.0f, 0.9f);
    auto turns = LocalOfflineDiarizerLoader::turns(result);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].speakerId, "S1");
    EXPECT_EQ(turns[0].startTime, 1.5);
    EXPECT_EQ(turns[0].endTime, 2.25);
    EXPECT_FALSE(turns[0].confidence);
    EXPECT_EQ(turns[1].speakerId, "S0");
    EXPECT_EQ(DiarizationError(DiarizationError::Kind::missingTimestamps).description(),
              "Missing timestamps.");
}

}  // namespace
}  // namespace velto
