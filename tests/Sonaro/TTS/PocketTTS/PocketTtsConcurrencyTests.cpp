// PocketTTS syntheses running at once on one manager: each binds the store on its own thread,
// draws its own seed and completes while the manager takes other calls.
#include <gtest/gtest.h>

#include <thread>

#include "Sonaro/TTS/PocketTTS/PocketTtsManager.h"
#include "tests/Sonaro/TTS/PocketTTS/PocketTtsBundles.h"
#include "tests/support/TempDir.h"

namespace sonaro {
namespace {

using namespace pockettest;

TEST(PocketTtsConcurrency, SynthesesRunTogetherWithSeedsOfTheirOwn) {
    velto::testing::TempDir root;
    writeRepository(root.path() / "Models" / "pocket-tts", {.eosOffset = -1e6f});
    PocketTtsManager manager("alba", root.path());
    manager.initialize();

    constexpr int count = 3;
    std::vector<PocketTtsSynthesizer::SynthesisResult> results(count);
    std::vector<std::thread> threads;
    for (int k = 0; k < count; ++k)
        threads.emplace_back([&, k] { results[k] = manager.synthesizeDetailed("hello", "alba", 0.7f, false); });
    manager.setDefaultVoice("nobody");
    EXPECT_TRUE(manager.isAvailable());
    for (auto& t : threads) t.join();

    for (const auto& r : results) {
        EXPECT_EQ(r.frameCount, 37);  // (1 word + 2) x 12.5: never the end of speech
        EXPECT_EQ(r.samples.size(), 37u * 1920);
    }
    // Seeds of their own: the noise differs.
    EXPECT_NE(results[0].samples, results[1].samples);
    EXPECT_NE(results[1].samples, results[2].samples);
}

}  // namespace
}  // namespace sonaro
