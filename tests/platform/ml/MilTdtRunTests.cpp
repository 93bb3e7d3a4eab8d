// The batch recogniser end to end on a generated TDT model set of ML program bundles, loaded
// from the hub's folder layout through the recogniser's own loader.
#include <gtest/gtest.h>

#include "Sonaro/ASR/AsrManager.h"
#include "Sonaro/ASR/AsrModels.h"
#include "devserver/MilTdtBundles.h"
#include "tests/platform/ml/MilTestSupport.h"

using namespace velto::testing::mil;

namespace {

constexpr std::int64_t frameSamples = 1280;

// Token (f / 5) % 97 + 1 held for the whole of every fifth frame from frame 2, silence
// elsewhere and over the last three frames; the text and the frames of the tokens.
std::vector<float> scriptedAudio(std::int64_t samples, std::string& text,
                                 std::vector<std::int64_t>& frames) {
    std::vector<float> audio(static_cast<std::size_t>(samples), 0.0f);
    for (std::int64_t f = 2; f < samples / frameSamples - 3; f += 5) {
        const std::int64_t token = (f / 5) % tdtVocabularySize + 1;
        std::fill_n(audio.begin() + f * frameSamples, frameSamples,
                    static_cast<float>(token) / tdtTokenScale);
        text += (text.empty() ? "w" : " w") + std::to_string(token);
        frames.push_back(f);
    }
    return audio;
}

class MilTdtRun : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.path() / "Sonaro" / "Models" / "parakeet-tdt-0.6b-v3-coreml";
        std::filesystem::create_directories(folder);
        writeTdtModelSet(folder);
        sonaro::MLModelConfiguration cpu;
        cpu.computeUnits = sonaro::MLComputeUnits::cpuOnly;
        manager = sonaro::AsrManager::make();
        manager->initialize(sonaro::AsrModels::load(folder, cpu, sonaro::AsrModelVersion::v3));
    }

    TempDir dir;
    std::filesystem::path folder;
    std::shared_ptr<sonaro::AsrManager> manager;
};

}  // namespace

TEST_F(MilTdtRun, OneWindowGivesTheSpokenTokensWithTheirFrames) {
    ASSERT_TRUE(manager->isAvailable());
    std::string text;
    std::vector<std::int64_t> frames;
    const auto audio = scriptedAudio(40 * frameSamples, text, frames);
    const auto result = manager->transcribe(audio, sonaro::AudioSource::microphone);
    EXPECT_EQ(result.text, text);
    EXPECT_DOUBLE_EQ(result.duration, 40.0 * frameSamples / 16000.0);
    ASSERT_TRUE(result.tokenTimings.has_value());
    ASSERT_EQ(result.tokenTimings->size(), frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_NEAR((*result.tokenTimings)[k].startTime, 0.08 * static_cast<double>(frames[k]),
                    1e-9);
        EXPECT_FLOAT_EQ((*result.tokenTimings)[k].confidence, 0.9f);
    }
    // The decoder states were primed again through the decoder bundle's LSTM.
    const auto again = manager->transcribe(audio, sonaro::AudioSource::microphone);
    EXPECT_EQ(again.text, text);
}

TEST_F(MilTdtRun, LongAudioIsChunkedAndMergedWithoutLosingOrRepeatingTokens) {
    std::string text;
    std::vector<std::int64_t> frames;
    const auto audio = scriptedAudio(400000, text, frames);
    const auto result = manager->transcribe(audio, sonaro::AudioSource::system);
    EXPECT_EQ(result.text, text);
}

TEST_F(MilTdtRun, SilenceGivesNoText) {
    const std::vector<float> audio(32000, 0.0f);
    EXPECT_EQ(manager->transcribe(audio, sonaro::AudioSource::microphone).text, "");
}
