// The recognisers' settings: each family's defaults pass its checks, and a field outside its
// limits is named in the message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "Sonaro/ASR/ASRConfig.h"
#include "Sonaro/ASR/Qwen3/Qwen3AsrConfig.h"
#include "Sonaro/ASR/Qwen3/Qwen3StreamingManager.h"
#include "Sonaro/ASR/Streaming/StreamingAsrConfig.h"
#include "Sonaro/ASR/Streaming/StreamingEouAsrConfig.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;

namespace {

using sonaro::testing::expectValidation;
// Checks the validation of five settings types through one table-driven helper. Each table row
// holds a label, an edit to the settings and the exact message expected, where nullopt means that
// the settings must pass. The rows pair values just inside a limit with values outside it, so both
// the limit and the wording that names the field and its value are fixed. Changing a message or a
// bound therefore means changing the matching row.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
// Infinity satisfies any lower bound, and NaN makes every ordering comparison false, so a check
// such as x < 0 rejects neither. The fields need an explicit test for finiteness.
constexpr double infinity = std::numeric_limits<double>::infinity();

}  // namespace

// Zero is a valid limit for symbols and tokens, while the sample rate has to be at least 1. Fields
// of the nested decoder settings are reported with their tdtConfig prefix. The duration bins have
// two rules, and for {0, -1} the message quotes the offending -1, not the first entry.
TEST(RecognizerConfigs, BatchRecognizer) {
    using C = ASRConfig;
    expectValidation<C>(
        C::defaultConfig(),
        {{"defaults", [](C&) {}, std::nullopt},
         {"zero limits", [](C& c) { c.tdtConfig.maxSymbolsPerStep = 0; c.tdtConfig.maxTokensPerChunk = 0; },
          std::nullopt},
         {"rate", [](C& c) { c.sampleRate = 0; }, "sampleRate must be at least 1, got 0"},
         {"threshold", [](C& c) { c.streamingThreshold = -1; },
          "streamingThreshold must be at least 0, got -1"},
         {"symbols", [](C& c) { c.tdtConfig.maxSymbolsPerStep = -1; },
          "tdtConfig.maxSymbolsPerStep must be at least 0, got -1"},
         {"blank", [](C& c) { c.tdtConfig.blankId = -5; },
          "tdtConfig.blankId must be at least 0, got -5"},
         {"blanks in a row", [](C& c) { c.tdtConfig.consecutiveBlankLimit = -2; },
          "tdtConfig.consecutiveBlankLimit must be at least 0, got -2"},
         {"per frame", [](C& c) { c.tdtConfig.maxTokensPerFrame = -1; },
          "tdtConfig.maxTokensPerFrame must be at least 0, got -1"},
         {"no bins", [](C& c) { c.tdtConfig.durationBins.clear(); },
          "tdtConfig.durationBins must hold at least one duration"},
         {"negative bin", [](C& c) { c.tdtConfig.durationBins = {0, -1}; },
          "tdtConfig.durationBins must not hold a negative duration, got -1"}});
}

TEST(RecognizerConfigs, SlidingWindowRecognizer) {
    using C = StreamingAsrConfig;
    // Checked apart from the table, whose starting point is the default, here equal to
    // longContext; shortContext would otherwise go unvalidated.
    EXPECT_EQ(C::defaultConfig(), C::longContext);
    EXPECT_EQ(C::shortContext.validate(), std::nullopt);
    // The two contexts may be 0, but a chunk must hold at least one sample, so 0 fails there.
    // Lengths are printed with a decimal, as in 0.0 and -1.0, and non-finite ones as inf and nan.
    expectValidation<C>(
        C::defaultConfig(),
        {{"defaults", [](C&) {}, std::nullopt},
         {"no context", [](C& c) { c.leftContextSeconds = 0; c.rightContextSeconds = 0; }, std::nullopt},
         {"empty chunk", [](C& c) { c.chunkSeconds = 0; },
          "chunkSeconds must be a finite length of at least one sample, got 0.0"},
         {"endless chunk", [](C& c) { c.chunkSeconds = infinity; },
          "chunkSeconds must be a finite length of at least one sample, got inf"},
         {"left", [](C& c) { c.leftContextSeconds = -1; },
          "leftContextSeconds must be a finite number of at least 0, got -1.0"},
         {"right", [](C& c) { c.rightContextSeconds = notANumber; },
          "rightContextSeconds must be a finite number of at least 0, got nan"},
         {"threshold", [](C& c) { c.confirmationThreshold = 1.5; },
          "confirmationThreshold must lie between 0 and 1, got 1.5"}});
}

TEST(RecognizerConfigs, EndOfUtteranceRecognizer) {
    using C = StreamingEouAsrConfig;
    // The cast builds an enum value that no enumerator has, the way a number read from outside
    // could. A debounce of 0 is accepted; only negative values fail.
    expectValidation<C>(
        C::defaultConfig(),
        {{"defaults", [](C&) {}, std::nullopt},
         {"no debounce", [](C& c) { c.eouDebounceMs = 0; }, std::nullopt},
         {"debounce", [](C& c) { c.eouDebounceMs = -1; }, "eouDebounceMs must be at least 0, got -1"},
         {"chunk", [](C& c) { c.chunkSize = static_cast<StreamingChunkSize>(7); },
          "chunkSize must be one of 160, 320 and 1600 ms, got value 7"}});
}

TEST(RecognizerConfigs, Qwen3Recognizer) {
    using C = Qwen3AsrConfig;
    // The token budget is tried on both sides of its range, 0 and 513. Its upper end of 512 equals
    // the cache capacity used in the generation tests. A language is optional, but one that is set
    // must be a known value.
    expectValidation<C>(
        C::defaultConfig(),
        {{"defaults", [](C&) {}, std::nullopt},
         {"german", [](C& c) { c.language = Qwen3AsrConstants::Language::german; }, std::nullopt},
         {"unknown language", [](C& c) { c.language = static_cast<Qwen3AsrConstants::Language>(30); },
          "language must be one of the recogniser's languages"},
         {"no tokens", [](C& c) { c.maxNewTokens = 0; },
          "maxNewTokens must lie between 1 and 512, got 0"},
         {"past the cache", [](C& c) { c.maxNewTokens = 513; },
          "maxNewTokens must lie between 1 and 512, got 513"}});

    using S = Qwen3StreamingConfig;
    // Minimum and chunk length may both be 0, but the buffer limit may not, as its range excludes
    // 0 and includes 30. NaN is rejected for the chunk although a plain comparison with 0 would
    // not catch it.
    expectValidation<S>(
        S::defaultConfig(),
        {{"defaults", [](S&) {}, std::nullopt},
         {"every sample", [](S& c) { c.minAudioSeconds = 0; c.chunkSeconds = 0; }, std::nullopt},
         {"min", [](S& c) { c.minAudioSeconds = -1; },
          "minAudioSeconds must be a finite number of at least 0, got -1.0"},
         {"chunk", [](S& c) { c.chunkSeconds = notANumber; },
          "chunkSeconds must be a finite number of at least 0, got nan"},
         {"no buffer", [](S& c) { c.maxAudioSeconds = 0; },
          "maxAudioSeconds must lie above 0 and at most 30.0, got 0.0"},
         {"past the model", [](S& c) { c.maxAudioSeconds = 31; },
          "maxAudioSeconds must lie above 0 and at most 30.0, got 31.0"}});
}
