/*
 * Converts a written word into phoneme strings with an encoder and a decoder model, taking the
 * best-scoring id at every step. phonemize loads the vocabulary and both models on first use,
 * turns graphemes into ids, runs the encoder once and the decoder repeatedly, and maps the
 * resulting ids back to strings. The maps, special ids and models are shared state under one
 * mutex, which phonemize holds for the whole call, so concurrent words wait for each other.
 * ensureModelsLoaded lets a caller take the loading cost earlier.
 */
#include "Sonaro/TTS/Text/G2PModel.h"

#include <cmath>
#include <limits>

#include "Sonaro/Shared/ModelFile.h"
#include "Sonaro/TTS/Kokoro/KokoroModels.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"
#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "runtime/Json.h"

namespace sonaro {

namespace fs = std::filesystem;
namespace ml = velto::platform::ml;

namespace {

using Kind = G2PModel::G2PModelError::Kind;

G2PModel::G2PModelError vocabError(std::string message) {
    return G2PModel::G2PModelError(Kind::vocabLoadFailed, std::move(message));
}

std::optional<std::int32_t> int32Of(const velto::rt::Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // Unsigned values are compared as uint64, because one of 2^63 or more would not fit the signed
    // read below. 2147483647 is accepted and 2147483648 gives nullopt.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max())
                   ? std::optional<std::int32_t>(
                         static_cast<std::int32_t>(value.get<std::uint64_t>()))
                   : std::nullopt;
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::shared_ptr<ml::MLMultiArray> int32Array(ml::MLMultiArray::Shape shape) {
    return ml::MLMultiArray::make(std::move(shape), ml::MLMultiArrayDataType::int32);
}

}  // namespace

std::string G2PModel::G2PModelErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::vocabLoadFailed:
            return "Failed to load G2P g2p_vocab.json: " + message;
        case Kind::modelLoadFailed:
            return "Failed to load G2P CoreML model: " + message;
        case Kind::encoderPredictionFailed:
            return "G2P encoder prediction failed.";
        case Kind::decoderPredictionFailed:
            return "G2P decoder prediction failed.";
    }
    return message;
}

G2PModel& G2PModel::shared() {
    // Built on the first call and cheap, since the constructor only sets up the logger; the models
    // wait for ensureModelsLoaded or phonemize.
    static G2PModel instance;
    return instance;
}

G2PModel::G2PModel() : logger_("com.sonaro.tts", "G2PModel") {}
G2PModel::~G2PModel() = default;

void G2PModel::ensureModelsLoaded() {
    std::lock_guard lock(mutex_);
    ensureLoadedLocked();
}

// The caller must hold mutex_; ensureModelsLoaded and phonemize both lock it before they come
// here.
void G2PModel::ensureLoadedLocked() {
    // All three must be present. If a model fails to load after the vocabulary was stored, the
    // next call starts again from the vocabulary file instead of running half loaded.
    if (graphemeToId_ && encoder_ && decoder_) return;
    const auto folder = KokoroModels::kokoroDirectory();
    const ModelFile vocabFile(folder, "g2p_vocab.json");
    if (!fs::exists(vocabFile.path()))
        throw vocabError("g2p_vocab.json not found at " + vocabFile.path().string());
    std::string text;
    try {
        text = vocabFile.read(ModelFile::vocabularyMaxBytes);
    } catch (const ModelFile::Error& e) {
        throw vocabError(e.description());
    }
    const auto json = velto::rt::json::parse(text);  // a parse error propagates

    // The file is outside input: wrong types and ids that do not fit 32 bits reject it whole.
    const auto invalid = [] { return vocabError("invalid JSON structure"); };
    if (!json.is_object()) throw invalid();
    auto graphemes = json.find("grapheme_to_id");
    auto phonemes = json.find("id_to_phoneme");
    if (graphemes == json.end() || !graphemes->is_object() || phonemes == json.end() ||
        !phonemes->is_object())
        throw invalid();
    std::unordered_map<std::string, std::int32_t> graphemeMap;
    for (const auto& [name, value] : graphemes->items()) {
        auto id = int32Of(value);
        if (!id) throw invalid();
        // phonemize looks up one grapheme at a time, so a longer key such as "ab" could never
        // match and is left out. Its id is still checked first, so a bad one rejects the file.
        if (tts::graphemes(name).size() == 1) graphemeMap[name] = *id;
    }
    std::unordered_map<std::int32_t, std::string> phonemeMap;
    for (const auto& [name, value] : phonemes->items()) {
        if (!value.is_string()) throw invalid();
        auto id = tts::parseInt64(std::string_view(name));
        // A key that gives no number is passed over, while a number outside 32 bits rejects the
        // file.
        if (!id) continue;
        if (*id < std::numeric_limits<std::int32_t>::min() ||
            *id > std::numeric_limits<std::int32_t>::max())
            throw invalid();
        phonemeMap[static_cast<std::int32_t>(*id)] = value.get<std::string>();
    }
    // An absent key or a value that is not an integer keeps the current id; an integer that does
    // not fit 32 bits rejects the file.
    auto special = [&](const char* key, std::int32_t current) -> std::int32_t {
        auto it = json.find(key);
        if (it == json.end() || !it->is_number_integer()) return current;
        auto id = int32Of(*it);
        if (!id) throw invalid();
        return *id;
    };
    // Held in locals because `special` can throw: the members change only after the whole
    // vocabulary has passed its checks.
    const auto bos = special("bos_token_id", bos_), eos = special("eos_token_id", eos_),
               unk = special("unk_token_id", unk_);
    graphemeToId_ = std::move(graphemeMap);
    idToPhoneme_ = std::move(phonemeMap);
    bos_ = bos;
    eos_ = eos;
    unk_ = unk;
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeToId_->size()) + " graphemes, " +
                 std::to_string(idToPhoneme_->size()) + " phonemes)");

    const auto encoderFile = folder / "G2PEncoder.mlmodelc";
    const auto decoderFile = folder / "G2PDecoder.mlmodelc";
    if (!fs::exists(encoderFile))
        throw G2PModelError(Kind::modelLoadFailed,
                            "G2PEncoder.mlmodelc not found at " + encoderFile.string());
    if (!fs::exists(decoderFile))
        throw G2PModelError(Kind::modelLoadFailed,
                            "G2PDecoder.mlmodelc not found at " + decoderFile.string());
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = ml::MLComputeUnits::cpuAndGPU;
    encoder_ = ml::MLModel::load(encoderFile, configuration);
    decoder_ = ml::MLModel::load(decoderFile, configuration);
    logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    std::lock_guard lock(mutex_);
    // A load failure is an error wherever the process runs; callers decide what a word
    // without phonemes means.
    ensureLoadedLocked();
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

    // A word of three graphemes gives five ids, and an empty word still gives two, bos_ and eos_.
    // Unknown graphemes are sent as unk_ instead of being dropped, so the model sees that
    // something stood there.
    std::vector<std::int32_t> ids{bos_};
    for (const auto& character : tts::graphemes(word)) {
        auto it = graphemeToId_->find(character);
        ids.push_back(it != graphemeToId_->end() ? it->second : unk_);
    }
    ids.push_back(eos_);
    const auto n = static_cast<std::int64_t>(ids.size());
    auto inputIds = int32Array({1, n});
    for (std::int64_t i = 0; i < n; ++i)
        inputIds->data<std::int32_t>()[i] = ids[static_cast<std::size_t>(i)];

    std::shared_ptr<ml::MLFeatureValue> hidden;
    // An exception, a null output and a missing feature all leave `hidden` null, so the one test
    // after the block covers them. The exception's own text is not kept.
    try {
        auto out = encoder_->prediction(
            *ml::MLDictionaryFeatureProvider::withArrays({{"input_ids", inputIds}}));
        hidden = out ? out->featureValue("encoder_hidden_states") : nullptr;
    } catch (const std::exception&) {
        hidden = nullptr;
    }
    if (!hidden || !hidden->multiArrayValue()) throw G2PModelError(Kind::encoderPredictionFailed);

    std::vector<std::int32_t> sequence{bos_};
    // No decoder state is carried between steps: each run gets the whole sequence so far, one id
    // in the first step and six in the sixth. The bound ends the loop for a model that never
    // yields eos_.
    for (int step = 0; step < maxDecodeSteps;) {
        const auto length = static_cast<std::int64_t>(sequence.size());
        auto decoderIds = int32Array({1, length});
        auto positions = int32Array({1, length});
        auto mask = ml::MLMultiArray::make({1, length, length}, ml::MLMultiArrayDataType::float32);
        for (std::int64_t k = 0; k < length; ++k) {
            decoderIds->data<std::int32_t>()[k] = sequence[static_cast<std::size_t>(k)];
            positions->data<std::int32_t>()[k] = static_cast<std::int32_t>(k + 2);
            // Row k blocks every position after k. For length 3 the rows are (0, -10000, -10000),
            // (0, 0, -10000) and (0, 0, 0).
            for (std::int64_t c = 0; c < length; ++c)
                mask->data<float>()[k * length + c] = c > k ? -10000.0f : 0.0f;
        }
        std::shared_ptr<ml::MLMultiArray> logits;
        try {
            ml::MLDictionaryFeatureProvider input(
                {{"decoder_input_ids", ml::MLFeatureValue::make(decoderIds)},
                 {"encoder_hidden_states", hidden},
                 {"position_ids", ml::MLFeatureValue::make(positions)},
                 {"causal_mask", ml::MLFeatureValue::make(mask)}});
            auto out = decoder_->prediction(input);
            auto value = out ? out->featureValue("logits") : nullptr;
            logits = value ? value->multiArrayValue() : nullptr;
        } catch (const std::exception&) {
            logits = nullptr;
        }
        // The model's output is outside input too: a shape that is not [1, L, V] is a failed
        // prediction, not an index into memory that is not there.
        if (!logits || logits->shape().size() != 3 || logits->shape()[0] < 1 ||
            logits->shape()[1] < length || logits->shape()[2] < 0 ||
            logits->shape()[2] > std::numeric_limits<std::int32_t>::max())
            throw G2PModelError(Kind::decoderPredictionFailed);
        ++step;
        const auto vocabularySize = logits->shape()[2];
        std::int64_t best = 0;
        double bestValue = -std::numeric_limits<double>::infinity();
        for (std::int64_t v = 0; v < vocabularySize; ++v) {
            // Only the last position is read, because it scores the id that follows the sequence.
            const double value = logits->value({0, length - 1, v});
            // Ties go to the lowest id, and a NaN never compares greater. If all values are NaN,
            // `best` stays 0, which the filter at the end drops.
            if (value > bestValue) {
                bestValue = value;
                best = v;
            }
        }
        if (best == eos_) break;
        sequence.push_back(static_cast<std::int32_t>(best));
    }

    std::vector<std::string> result;
    for (const auto id : sequence) {
        // The sequence still begins with the bos_ that seeded the decoder. Id 0 and the special
        // ids are dropped even if the vocabulary has a string for them, and an id without an entry
        // is skipped.
        if (id == 0 || id == bos_ || id == eos_ || id == unk_) continue;
        if (auto it = idToPhoneme_->find(id); it != idToPhoneme_->end())
            result.push_back(it->second);
    }
    // Nothing left becomes nullopt, so a returned list holds at least one phoneme.
    if (result.empty()) return std::nullopt;
    return result;
}

}  // namespace sonaro
