#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Shared/ML/MLTypes.h"
#include "runtime/KindError.h"

namespace sonaro {

struct VadConfig {
    // A chunk is voice when its probability is at least this.
    float defaultThreshold = 0.85f;
    // Carried with the configuration; no operation changes its behaviour by it.
    bool debugMode = false;
    MLComputeUnits computeUnits = MLComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultConfig() { return {}; }
    // What is wrong with the threshold, said in a sentence; none when valid.
    std::optional<std::string> validate() const;
    friend bool operator==(const VadConfig&, const VadConfig&) = default;
};

// What one chunk hands to the next: the network's recurrent state and the last 64 samples.
struct VadState {
    std::vector<float> hiddenState;  // 128 values
    std::vector<float> cellState;    // 128 values
    std::vector<float> context;      // 64 values

    static VadState initial() {
        return {std::vector<float>(128, 0.0f), std::vector<float>(128, 0.0f),
                std::vector<float>(64, 0.0f)};
    }
    friend bool operator==(const VadState&, const VadState&) = default;
};

struct VadResult {
    float probability = 0;
    bool isVoiceActive = false;
    double processingTime = 0;  // seconds of wall-clock time
    VadState outputState;
};

struct VadErrorCases;
using VadError = velto::rt::KindError<VadErrorCases>;
struct VadErrorCases {
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(std::string message) {
        return VadError(Kind::modelProcessingFailed, std::move(message));
    }
    static VadError notInitialized() { return VadError(Kind::notInitialized); }
    static VadError modelLoadingFailed() { return VadError(Kind::modelLoadingFailed); }

    std::string describe(Kind kind) const {
        switch (kind) {
            case Kind::modelProcessingFailed:
                return "Model processing failed: " + message;
            case Kind::notInitialized:
                return "VAD system not initialized";
            case Kind::modelLoadingFailed:
                return "Failed to load VAD model";
        }
        return {};
    }

    std::string message;  // modelProcessingFailed
};

}  // namespace sonaro
