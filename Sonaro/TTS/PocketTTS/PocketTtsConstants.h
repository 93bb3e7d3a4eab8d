#pragma once

#include <cstdint>
#include <string_view>

namespace sonaro {

// The fixed numbers of the PocketTTS model and its synthesis, so every step agrees on them.
namespace PocketTtsConstants {
inline constexpr int audioSampleRate = 24000;
inline constexpr int samplesPerFrame = 1920;  // 80 ms; 12.5 frames per second
inline constexpr int latentDim = 32;
inline constexpr int embeddingDim = 1024;
inline constexpr int vocabSize = 4001;  // rows of the text embedding table (ids 0...4000)
inline constexpr int textEmbeddingDim = 1024;
inline constexpr int flowSteps = 8;
inline constexpr float defaultTemperature = 0.7f;
inline constexpr float eosThreshold = -4.0f;
inline constexpr int shortTextFramesAfterEos = 3;
inline constexpr int longTextFramesAfterEos = 1;
inline constexpr int extraFramesAfterEos = 2;
inline constexpr int longTextMinWords = 5;
inline constexpr int maxTokensPerChunk = 50;
inline constexpr int numLayers = 6;
inline constexpr int kvCacheLength = 512;  // positions of each layer's KV cache
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr int voicePromptLength = 125;  // frames of a built-in voice prompt
inline constexpr std::string_view modelsDirectoryName = "Models";
}  // namespace PocketTtsConstants

}  // namespace sonaro
