/*
 * Decides which file names a model repository needs by building sets of names and picking one by
 * Repo case. The fixed lists are static locals, formed on first call and then shared by reference,
 * while the Sortformer and TTS sets are rebuilt from their variant lists. getRequiredModelNames
 * sits on top and returns its set by value, so a caller can change the result without touching the
 * shared ones. The Sortformer part also works backwards, from a configuration to the bundle that
 * fits it.
 */
#include "Sonaro/Shared/Download/ModelNames.h"

namespace sonaro::ModelNames {

namespace {
// Copies the views into owned strings. The set sorts them and drops duplicates, so the order of a
// list carries no meaning. emplace is needed because std::string converts from a string_view only
// explicitly.
Names names(std::initializer_list<std::string_view> list) {
    Names out;
    for (auto n : list) out.emplace(n);
    return out;
}
}  // namespace

const Names& Diarizer::requiredModels() {
    static const Names set = names({segmentationFile, embeddingFile});
    return set;
}

const Names& OfflineDiarizer::requiredModels() {
    static const Names set = names({segmentationFile, fbankFile, embeddingFile, pldaRhoFile});
    return set;
}

const Names& ASR::requiredModels() {
    static const Names set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

const Names& CTC::requiredModels() {
    static const Names set = names({melSpectrogramFile, audioEncoderFile});
    return set;
}

const Names& VAD::requiredModels() {
    static const Names set = names({sileroVadFile});
    return set;
}

const Names& ParakeetEOU::requiredModels() {
    static const Names set = names({encoderFile, decoderFile, jointFile, vocabularyFile});
    return set;
}

std::string_view Sortformer::Variant::name() const {
    switch (case_) {
        case default_:
            return "SortformerV2";
        case nvidiaLowLatency:
            return "SortformerNvidiaLowV2";
        case nvidiaHighLatency:
            return "SortformerNvidiaHighV2";
    }
    // Reached only if case_ holds a value outside the enum; fileName() would then be just
    // ".mlmodelc".
    return {};
}

std::string Sortformer::Variant::fileName() const {
    return std::string(name()) + ".mlmodelc";
}

SortformerConfig Sortformer::Variant::config() const {
    switch (case_) {
        case default_:
            return SortformerConfig::defaultConfig();
        case nvidiaLowLatency:
            return SortformerConfig::nvidiaLowLatency();
        case nvidiaHighLatency:
            return SortformerConfig::nvidiaHighLatency();
    }
    return {};
}

bool Sortformer::Variant::matches(const SortformerConfig& configuration) const {
    // The preset is the left-hand side and the caller's configuration the argument.
    return config().isCompatible(configuration);
}

const std::array<Sortformer::Variant, 3>& Sortformer::Variant::allCases() {
    static const std::array<Variant, 3> cases{Variant(default_), Variant(nvidiaLowLatency),
                                              Variant(nvidiaHighLatency)};
    return cases;
}

Names Sortformer::requiredModels() {
    Names out;
    for (auto v : Variant::allCases()) out.insert(v.fileName());
    return out;
}

std::optional<std::string> Sortformer::bundle(const SortformerConfig& configuration) {
    // The order of allCases() decides when several presets fit: default_ is tried first, then low
    // latency, then high latency.
    for (auto v : Variant::allCases())
        if (v.matches(configuration)) return v.fileName();
    return std::nullopt;
}

const Names& Qwen3ASR::requiredModels() {
    static const Names set = names({audioEncoderFile, decoderStatefulFile, embeddingsFile});
    return set;
}

// Differs from requiredModels() in one name: the embedding bundle stands in for the ".bin"
// embeddings file. getRequiredModelNames does not use this set.
const Names& Qwen3ASR::embeddingModelSet() {
    static const Names set = names({audioEncoderFile, embeddingFile, decoderStatefulFile});
    return set;
}

const Names& PocketTTS::requiredModels() {
    static const Names set =
        names({condStepFile, flowLmStepFile, flowDecoderFile, mimiDecoderFile, constantsDirectory});
    return set;
}

// Kept apart from requiredModels(), so the encoder bundle is not among the names
// getRequiredModelNames gives for pocketTts.
const Names& PocketTTS::voiceCloningModels() {
    static const Names set = names({mimiEncoderFile});
    return set;
}

const Names& G2P::requiredModels() {
    static const Names set = names({encoderFile, decoderFile, vocabularyFile});
    return set;
}

int TTS::Variant::maxDurationSeconds() const {
    // Any case other than fiveSecond counts as fifteen seconds, here and in fileName(), so a new
    // case needs both changed.
    return case_ == fiveSecond ? 5 : 15;
}

std::string_view TTS::Variant::fileName() const {
    return case_ == fiveSecond ? "kokoro_21_5s.mlmodelc" : "kokoro_21_15s.mlmodelc";
}

const std::array<TTS::Variant, 2>& TTS::Variant::allCases() {
    static const std::array<Variant, 2> cases{Variant(fiveSecond), Variant(fifteenSecond)};
    return cases;
}

Names TTS::requiredModels() {
    Names out;
    for (auto v : Variant::allCases()) out.emplace(v.fileName());
    return out;
}

Names getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    switch (repo) {
        case Repo::vad:
            return VAD::requiredModels();
        case Repo::parakeet:
        case Repo::parakeetV2:
            return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b:
            return CTC::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
            return ParakeetEOU::requiredModels();
        case Repo::diarizer:
            // The comparison is case-sensitive: "Offline", any other text or no variant at all
            // selects the Diarizer set.
            return variant && *variant == "offline" ? OfflineDiarizer::requiredModels()
                                                    : Diarizer::requiredModels();
        case Repo::kokoro: {
            // A given variant is taken as it stands, without a check against TTS::Variant. With
            // one, the result is 1 bundle + 3 G2P names = 4; without, 2 + 3 = 5.
            Names out = variant ? Names{*variant} : TTS::requiredModels();
            const auto& g2p = G2P::requiredModels();
            out.insert(g2p.begin(), g2p.end());
            return out;
        }
        case Repo::sortformer:
            // The variant replaces the whole set, so one bundle is required instead of three.
            return variant ? Names{*variant} : Sortformer::requiredModels();
        case Repo::pocketTts:
            return PocketTTS::requiredModels();
        case Repo::qwen3Asr:
        case Repo::qwen3AsrInt8:
            return Qwen3ASR::requiredModels();
    }
    return {};
}

}  // namespace sonaro::ModelNames
