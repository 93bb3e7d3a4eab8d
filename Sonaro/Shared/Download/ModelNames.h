#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Sonaro/Diarizer/Sortformer/SortformerConfig.h"
#include "Sonaro/Shared/Download/Repo.h"

// The model files of each family: base names, bundle names (base name + ".mlmodelc"), side
// files, and the files that must be present before a local copy counts as complete.
namespace sonaro::ModelNames {

using Names = std::set<std::string>;

namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const Names& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
const Names& requiredModels();
}  // namespace OfflineDiarizer

namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// The four bundles; the vocabulary file is checked on its own.
const Names& requiredModels();
}  // namespace ASR

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramFile = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderFile = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const Names& requiredModels();
}  // namespace CTC

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const Names& requiredModels();
}  // namespace VAD

namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view vocabularyFile = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
const Names& requiredModels();
}  // namespace ParakeetEOU

namespace Sortformer {
// The compiled model variants of the streaming diarizer, each built for one preset.
class Variant {
public:
    enum Case : std::uint8_t { default_, nvidiaLowLatency, nvidiaHighLatency };
    constexpr Variant(Case value) : case_(value) {}    // NOLINT(google-explicit-constructor)
    constexpr operator Case() const { return case_; }  // NOLINT(google-explicit-constructor)

    std::string_view name() const;
    std::string fileName() const;  // name() + ".mlmodelc"
    // A copy of the preset this variant was built for.
    SortformerConfig config() const;
    // Same chunk span ((chunk + left + right context) x subsampling), FIFO and speaker-cache
    // lengths as the preset; every other field is ignored.
    bool matches(const SortformerConfig& configuration) const;

    static const std::array<Variant, 3>& allCases();

private:
    Case case_;
};

inline constexpr Variant::Case defaultVariant = Variant::default_;
inline constexpr std::string_view defaultBundle = "SortformerV2.mlmodelc";
// The bundles of all three variants (formed anew on each call).
Names requiredModels();
// The bundle of the first variant (in declaration order) that matches, or nothing.
std::optional<std::string> bundle(const SortformerConfig& configuration);
}  // namespace Sortformer

namespace Qwen3ASR {
inline constexpr std::string_view audioEncoderFile = "qwen3_asr_audio_encoder.mlmodelc";
inline constexpr std::string_view embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline constexpr std::string_view decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline constexpr std::string_view decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
inline constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
inline constexpr std::string_view lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
inline constexpr std::string_view decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
const Names& requiredModels();
const Names& embeddingModelSet();
}  // namespace Qwen3ASR

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view flowLmStep = "flowlm_step";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view mimiDecoder = "mimi_decoder_v2";
inline constexpr std::string_view mimiEncoder = "mimi_encoder";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view flowLmStepFile = "flowlm_step.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder_v2.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoder.mlmodelc";
inline constexpr std::string_view constantsDirectory = "constants_bin";
const Names& requiredModels();
const Names& voiceCloningModels();
}  // namespace PocketTTS

namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const Names& requiredModels();
}  // namespace G2P

namespace TTS {
// The Kokoro synthesis models by the longest audio they produce in one pass.
class Variant {
public:
    enum Case : std::uint8_t { fiveSecond, fifteenSecond };
    constexpr Variant(Case value) : case_(value) {}    // NOLINT(google-explicit-constructor)
    constexpr operator Case() const { return case_; }  // NOLINT(google-explicit-constructor)

    int maxDurationSeconds() const;
    std::string_view fileName() const;
    static const std::array<Variant, 2>& allCases();

private:
    Case case_;
};

inline constexpr Variant::Case defaultVariant = Variant::fifteenSecond;
inline constexpr std::string_view defaultBundle = "kokoro_21_15s.mlmodelc";
// The bundles of both variants (formed anew on each call).
Names requiredModels();
}  // namespace TTS

// The names whose presence in the repository's local folder makes the copy complete, and which
// a download must fetch. The variant matters only for `diarizer` (exactly "offline"), `kokoro`
// (a bundle name, added to the G2P files) and `sortformer` (a bundle name, the whole set).
Names getRequiredModelNames(Repo repo, const std::optional<std::string>& variant = std::nullopt);

}  // namespace sonaro::ModelNames
