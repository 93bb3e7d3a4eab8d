#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sonaro/ASR/Qwen3/Qwen3AsrConfig.h"
#include "Sonaro/ASR/Qwen3/Qwen3AsrConstants.h"
#include "Sonaro/ASR/Qwen3/Qwen3AsrModels.h"
#include "Sonaro/ASR/Qwen3/WhisperMelFrontEnd.h"
#include "Sonaro/ASR/Recognizer.h"
#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

// Rotary cosines and sines of the decoder's 512 cached positions (rotate-half layout: the 64
// frequencies written twice per row); positions past the table are computed directly.
class Qwen3RoPE {
public:
    static constexpr int headDim = 128;
    static constexpr int maxPosition = 512;

    Qwen3RoPE();
    // Rows start ... start + count - 1, each 128 values.
    std::pair<std::vector<float>, std::vector<float>> values(int start, int count) const;
    void fill(int position, float* cosines, float* sines) const;

    const std::vector<float>& invFreq() const { return invFreq_; }

private:
    std::vector<float> invFreq_;
    std::vector<float> cosTable_;
    std::vector<float> sinTable_;
};

// The Qwen3 recogniser: mel features, the audio encoder over one-second windows, a chat-style
// prompt whose audio placeholders carry the encoder's vectors, greedy generation with the
// stateful decoder and byte-level detokenisation. Transcriptions are serialised.
class Qwen3AsrManager final : public Recognizer {
public:
    // `config` sets the language and token budget of transcriptions through the recogniser
    // interface; the other entry points take theirs as arguments.
    explicit Qwen3AsrManager(Qwen3AsrConfig config = Qwen3AsrConfig::defaultConfig())
        : config_(std::move(config)) {}

    const Qwen3AsrConfig& config() const { return config_; }
    bool isAvailable() const override;
    // The text of the configured transcription, the audio's duration and the time it took; no
    // confidence or token timings (the model gives none). `source` is not used.
    ASRResult transcribe(std::vector<float> samples, AudioSource source) override;

    // Replaces the model set; a failed load keeps the previous one.
    void loadModels(const std::filesystem::path& folder, MLComputeUnits computeUnits);
    void setModels(std::optional<Qwen3AsrModels> models);

    std::string transcribe(const std::vector<float>& samples,
                           const std::optional<std::string>& language, int maxNewTokens);
    std::string transcribe(const std::vector<float>& samples,
                           std::optional<Qwen3AsrConstants::Language> language, int maxNewTokens);
    std::string transcribeMel(const std::vector<std::vector<float>>& mel,
                              const std::optional<std::string>& language, int maxNewTokens);

    // The steps, public for tests.
    std::vector<std::vector<float>> encodeAudio(const std::vector<std::vector<float>>& mel);
    static std::vector<std::int32_t> buildPrompt(std::size_t audioTokens,
                                                 std::optional<Qwen3AsrConstants::Language> language);
    std::vector<std::vector<float>> embedPrompt(const std::vector<std::int32_t>& prompt,
                                                const std::vector<std::vector<float>>& audio) const;
    std::vector<std::int64_t> generate(const std::vector<std::vector<float>>& embeddings,
                                       int promptLength, int maxNewTokens, const MLModel& decoder);
    std::string decodeTokens(const std::vector<std::int64_t>& ids) const;
    static const std::map<char32_t, std::uint8_t>& byteDecoder();
    static std::shared_ptr<MLMultiArray> makeCausalMask(int n);

private:
    Qwen3AsrConfig config_;
    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"Sonaro", "Qwen3AsrManager"};
    std::optional<Qwen3AsrModels> models_;
    Qwen3RoPE rope_;
    WhisperMelSpectrogram melExtractor_;
};

}  // namespace sonaro
