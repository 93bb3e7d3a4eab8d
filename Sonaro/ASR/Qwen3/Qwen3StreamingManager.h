#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/ASR/Qwen3/Qwen3AsrConstants.h"
#include "Sonaro/ASR/Qwen3/Qwen3AsrManager.h"
#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

struct Qwen3StreamingConfig {
    double minAudioSeconds = 1.0;
    double chunkSeconds = 2.0;
    double maxAudioSeconds = Qwen3AsrConstants::maxAudioSeconds;
    std::optional<Qwen3AsrConstants::Language> language;

    static Qwen3StreamingConfig defaultConfig() { return {}; }
    // What is wrong with the first field outside its limits, said in a sentence; none when valid.
    std::optional<std::string> validate() const;
};

struct Qwen3StreamingResult {
    std::string transcript;
    double audioDuration = 0;
    bool isFinal = false;
};

// A streaming face for the whole-buffer Qwen3 recogniser: samples collect in one buffer (capped
// by dropping the oldest), and once enough new audio has arrived the whole buffer is transcribed
// again and the full transcript reported. finish() makes a last pass and empties the wrapper.
class Qwen3StreamingManager {
public:
    Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager,
                          Qwen3StreamingConfig config = Qwen3StreamingConfig::defaultConfig());

    void updateConfig(Qwen3StreamingConfig config);
    void reset();
    // An update once enough audio is buffered and new; throws the recogniser's errors, keeping
    // the samples and the new-audio count.
    std::optional<Qwen3StreamingResult> addAudio(const std::vector<float>& samples);
    Qwen3StreamingResult finish();
    std::string currentTranscript() const;
    double bufferedDuration() const;
    double lastTranscribeTime() const;
    std::int64_t samplesSinceLastTranscribe() const;

private:
    std::string transcribeBuffer();
    void resetLocked();

    mutable std::mutex mutex_;
    AppLogger logger_{"Sonaro", "Qwen3StreamingManager"};
    std::shared_ptr<Qwen3AsrManager> asrManager_;
    Qwen3StreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::string lastTranscript_;
    double lastTranscribeTime_ = 0;
    std::int64_t samplesSinceLastTranscribe_ = 0;
};

}  // namespace sonaro
