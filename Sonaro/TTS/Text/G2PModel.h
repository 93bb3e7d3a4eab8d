#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "runtime/KindError.h"

namespace velto::platform::ml {
class MLModel;
}

namespace sonaro {

// Predicts the phonemes of a word no lexicon knows: an encoder over the word's grapheme ids,
// then a greedy decoder step by step until the end id or 64 steps. The models and their
// vocabulary ("G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json") are files of the
// Kokoro model folder. Calls are serialised; safe from any thread.
class G2PModel {
public:
    struct G2PModelErrorCases;
    using G2PModelError = velto::rt::KindError<G2PModelErrorCases>;
    struct G2PModelErrorCases {
        enum class Kind {
            vocabLoadFailed,
            modelLoadFailed,
            encoderPredictionFailed,
            decoderPredictionFailed
        };
        std::string describe(Kind kind) const;
        std::string message;
    };

    static constexpr int maxDecodeSteps = 64;

    static G2PModel& shared();
    G2PModel();
    ~G2PModel();

    // The phoneme strings of the word, or nothing when none remains. Throws G2PModelError and
    // the loading errors of ensureModelsLoaded: a model that cannot be loaded is an error.
    std::optional<std::vector<std::string>> phonemize(std::string_view word);
    // Loads the vocabulary and both models once. Throws G2PModelError (vocabLoadFailed, also
    // for a vocabulary of another kind than a regular file or larger than
    // ModelFile::vocabularyMaxBytes; modelLoadFailed), the parser's and the model layer's errors.
    void ensureModelsLoaded();

    std::int32_t bosTokenId() const { return bos_; }
    std::int32_t eosTokenId() const { return eos_; }
    std::int32_t unkTokenId() const { return unk_; }

private:
    void ensureLoadedLocked();

    AppLogger logger_;
    std::mutex mutex_;
    std::optional<std::unordered_map<std::string, std::int32_t>> graphemeToId_;
    std::optional<std::unordered_map<std::int32_t, std::string>> idToPhoneme_;
    std::int32_t bos_ = 1, eos_ = 2, unk_ = 3;
    std::shared_ptr<velto::platform::ml::MLModel> encoder_, decoder_;
};

}  // namespace sonaro
