// The PocketTTS model calls: conditioning and transformer steps over the KV state, the flow
// decoder, and the streaming Mimi decoder with its state.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include "Sonaro/TTS/PocketTTS/PocketTTSError.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsConstants.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelDescription.h"
#include "platform/ml/MLMultiArray.h"
#include "runtime/Json.h"

namespace sonaro {

namespace fs = std::filesystem;
namespace ml = velto::platform::ml;
using Array = PocketTtsSynthesizer::Array;
using Model = PocketTtsSynthesizer::Model;

namespace {

constexpr int layers = PocketTtsConstants::numLayers;

// The order ties outputs to layers: takeState stores name i as cache i, and addState feeds it back
// as input "cache" + i. The caches share one shape, so a swapped pair would go unnoticed and mix
// up two layers. The conditioning and the flowlm model both use these names.
const std::vector<std::string>& cacheOutputs() {
    static const std::vector<std::string> names{
        "new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
        "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
        "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
    return names;
}
// Position outputs of the conditioning model, in the layer order of cacheOutputs. They differ from
// the flowlm model's names, which is why takeState is handed the list.
const std::vector<std::string>& condPositionOutputs() {
    static const std::vector<std::string> names{"var_445",  "var_864",  "var_1283",
                                                "var_1702", "var_2121", "var_2365"};
    return names;
}
const std::vector<std::string>& flowlmPositionOutputs() {
    static const std::vector<std::string> names{"var_458",  "var_877",  "var_1296",
                                                "var_1715", "var_2134", "var_2553"};
    return names;
}

// Being noreturn, it can end a check: the code after a failed null test may use the value without
// an else branch.
[[noreturn]] void processingFailed(std::string message) {
    throw PocketTTSError::processingFailed(std::move(message));
}

Array floatArray(ml::MLMultiArray::Shape shape) {
    return ml::MLMultiArray::make(std::move(shape), ml::MLMultiArrayDataType::float32);
}

// A new float32 array of `shape` holding `count` values from `values`.
Array filledArray(ml::MLMultiArray::Shape shape, const float* values, std::size_t count) {
    // Nothing here compares `count` with the shape, so the caller must pass a shape with room for
    // `count` floats and a pointer to at least that many.
    auto array = floatArray(std::move(shape));
    std::memcpy(array->data<float>(), values, count * sizeof(float));
    return array;
}

std::shared_ptr<ml::MLFeatureProvider> predict(const Model& model,
                                               const std::map<std::string, Array>& inputs) {
    return model->prediction(*ml::MLDictionaryFeatureProvider::withArrays(inputs));
}

// Gives null both for a missing feature and for one that is not an array, so callers need a single
// test.
Array outputArray(const ml::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    if (!value || value->type() != ml::MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

// The first `count` values of an array as floats: a block copy of contiguous float32 storage,
// element by element otherwise. Fewer values than asked for is an error, never a read past
// the array.
std::vector<float> firstValues(const Array& array, std::size_t count, const std::string& what) {
    if (static_cast<std::size_t>(array->count()) < count)
        processingFailed(what + " holds " + std::to_string(array->count()) + " values, expected " +
                         std::to_string(count));
    std::vector<float> values(count);
    if (array->dataType() == ml::MLMultiArrayDataType::float32 && array->isContiguous()) {
        std::memcpy(values.data(), array->data<float>(), count * sizeof(float));
    } else {
        for (std::size_t k = 0; k < count; ++k)
            values[k] = static_cast<float>(array->value(static_cast<std::int64_t>(k)));
    }
    return values;
}

// Adds inputs cache0 to cache5 and position0 to position5. at() throws std::out_of_range for a
// state with fewer than six layers, before the model is called.
void addState(std::map<std::string, Array>& inputs, const PocketTtsKVState& state) {
    for (int i = 0; i < layers; ++i) {
        inputs["cache" + std::to_string(i)] = state.caches.at(static_cast<std::size_t>(i));
        inputs["position" + std::to_string(i)] = state.positions.at(static_cast<std::size_t>(i));
    }
}

// The counterpart of addState: puts the model's outputs in place of the state, layer by layer. A
// missing output throws after earlier layers may already have been replaced, so a state can be
// carried on only after a step that returned. The unchecked indexing relies on addState having
// gone through the same six entries.
void takeState(const ml::MLFeatureProvider& output, PocketTtsKVState& state,
               const std::vector<std::string>& positionNames, const std::string& model) {
    for (int i = 0; i < layers; ++i) {
        const auto& cacheName = cacheOutputs()[static_cast<std::size_t>(i)];
        auto cache = outputArray(output, cacheName);
        if (!cache) processingFailed("Missing " + model + " cache output: " + cacheName);
        const auto& positionName = positionNames[static_cast<std::size_t>(i)];
        auto position = outputArray(output, positionName);
        if (!position) processingFailed("Missing " + model + " position output: " + positionName);
        state.caches[static_cast<std::size_t>(i)] = std::move(cache);
        state.positions[static_cast<std::size_t>(i)] = std::move(position);
    }
}

// A name of one path component that stays where it is put.
bool isPlainFileName(const std::string& name) {
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would
    // stop after the backslash. A NUL inside a name would cut the path short in file system calls.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

std::string quoted(const std::string& text) {
    // Dumping as a JSON string escapes quotes and control characters, and `replace` substitutes
    // invalid UTF-8 instead of throwing, so a strange manifest name still fits in one line of a
    // message.
    return velto::rt::Json(text).dump(-1, ' ', false, velto::rt::Json::error_handler_t::replace);
}

// The element count of a shape, or nothing for a negative dimension or a count past int64.
std::optional<std::int64_t> elementCount(const ml::MLMultiArray::Shape& shape) {
    std::int64_t count = 1;
    // {2, 1, 512, 16, 64} gives 1,048,576. An empty shape gives 1, and a zero dimension makes the
    // count 0.
    for (const auto d : shape)
        if (d < 0 || __builtin_mul_overflow(count, d, &count)) return std::nullopt;
    return count;
}

// Every model call writes one cache position; none may write past the cache.
void claimPosition(const PocketTtsKVState& state) {
    // `length` counts the finished steps and so is the next free position: 511 passes and takes
    // the last one, 512 throws. This only checks; the step functions raise the count themselves
    // once the model has answered.
    if (state.length >= PocketTtsConstants::kvCacheLength)
        processingFailed("The KV cache's " + std::to_string(PocketTtsConstants::kvCacheLength) +
                         " positions are full");
}

}  // namespace

// The state before any step: each layer gets its own cache of 1,048,576 floats, 4 MiB, so the six
// take 24 MiB, and a position that starts at zero.
PocketTtsKVState PocketTtsSynthesizer::emptyKVState() {
    PocketTtsKVState state;
    for (int i = 0; i < layers; ++i) {
        state.caches.push_back(floatArray({2, 1, PocketTtsConstants::kvCacheLength, 16, 64}));
        auto position = floatArray({1});
        position->data<float>()[0] = 0.0f;
        state.positions.push_back(std::move(position));
    }
    return state;
}

Array PocketTtsSynthesizer::conditioningSlice(const std::vector<float>& values, std::size_t start,
                                              int count) {
    // Subtracting after `start` is known to lie within the vector cannot wrap, as start + count
    // could. With 128,000 values and a count of 1024, start 126,976 (frame 124) passes and 126,977
    // throws.
    if (count < 0 || start > values.size() || values.size() - start < static_cast<std::size_t>(count))
        processingFailed("Conditioning slice " + std::to_string(start) + " + " +
                         std::to_string(count) + " lies outside " + std::to_string(values.size()) +
                         " values");
    return filledArray({1, 1, count}, values.data() + start, static_cast<std::size_t>(count));
}

void PocketTtsSynthesizer::runCondStep(const Array& conditioning, PocketTtsKVState& state,
                                       const Model& model) {
    // Comes before the prediction so that a full cache never reaches the model. The count is
    // raised last, so a step that throws leaves `length` unchanged.
    claimPosition(state);
    std::map<std::string, Array> inputs{{"conditioning", conditioning}};
    addState(inputs, state);
    const auto output = predict(model, inputs);
    takeState(*output, state, condPositionOutputs(), "cond_step");
    ++state.length;
}

// Builds the state that generation starts from: one conditioning step for each voice frame, then
// one for each text embedding, so the text follows the voice in the cache. A 125-frame voice with
// 50 tokens uses 175 positions and leaves 337 for runFlowLMStep calls.
PocketTtsKVState PocketTtsSynthesizer::prefillKVCache(
    const std::vector<float>& voicePrompt, int promptFrames,
    const std::vector<std::vector<float>>& textEmbeddings, const Model& model) {
    constexpr std::size_t width = PocketTtsConstants::embeddingDim;
    // The negative test must come first, as the cast would turn -1 into a huge count. Dividing
    // avoids an overflowing product and ignores an incomplete last frame: 2,047 values count as
    // one frame.
    if (promptFrames < 0 || voicePrompt.size() / width < static_cast<std::size_t>(promptFrames))
        processingFailed("Voice prompt of " + std::to_string(voicePrompt.size()) +
                         " values holds fewer than " + std::to_string(promptFrames) + " frames");
    // Voice and text are added up before the first step, so a prompt that cannot fit fails at once
    // and not after hundreds of model calls.
    const auto needed = static_cast<std::size_t>(promptFrames) + textEmbeddings.size();
    if (needed > static_cast<std::size_t>(PocketTtsConstants::kvCacheLength))
        processingFailed("Voice prompt (" + std::to_string(promptFrames) + " frames) and text (" +
                         std::to_string(textEmbeddings.size()) + " tokens) need " +
                         std::to_string(needed) + " positions; the KV cache holds " +
                         std::to_string(PocketTtsConstants::kvCacheLength));
    auto state = emptyKVState();
    for (int f = 0; f < promptFrames; ++f)
        runCondStep(conditioningSlice(voicePrompt, static_cast<std::size_t>(f) * width, width),
                    state, model);
    // An embedding shorter than 1024 values makes conditioningSlice throw; values beyond the first
    // 1024 are ignored.
    for (const auto& embedding : textEmbeddings)
        runCondStep(conditioningSlice(embedding, 0, width), state, model);
    // Logs the position the model reported for layer 0, not the separately kept `length`.
    const auto position = static_cast<int>(state.positions.at(0)->value(0));
    logger().info("KV cache prefilled to position " + std::to_string(position));
    return state;
}

// Runs one transformer step, which takes one cache position, and returns its output together with
// the raw EOS logit. No threshold is applied here; the caller has to decide when speech ends.
std::pair<Array, float> PocketTtsSynthesizer::runFlowLMStep(const Array& sequence,
                                                            const Array& bosEmbedding,
                                                            PocketTtsKVState& state,
                                                            const Model& model) {
    claimPosition(state);
    std::map<std::string, Array> inputs{{"sequence", sequence}, {"bos_emb", bosEmbedding}};
    addState(inputs, state);
    const auto output = predict(model, inputs);
    // The model's output feature really is named "input"; it holds the transformer's result, not
    // something passed in.
    auto transformerOut = outputArray(*output, "input");
    if (!transformerOut) processingFailed("Missing flowlm_step transformer output");
    const auto logitArray = outputArray(*output, "var_2582");
    if (!logitArray || logitArray->count() < 1) processingFailed("Missing flowlm_step EOS logit");
    const auto logit = static_cast<float>(logitArray->value(0));
    // The state is taken only after the transformer output and the logit were found, so a missing
    // one of those throws with the state untouched.
    takeState(*output, state, flowlmPositionOutputs(), "flowlm_step");
    ++state.length;
    return {std::move(transformerOut), logit};
}

// Copies the leading values into a new {1, count} array, which is contiguous float32 whatever the
// layout of the source. A source with fewer values throws.
Array PocketTtsSynthesizer::rowArray(const Array& array, int count) {
    const auto values = firstValues(array, static_cast<std::size_t>(count), "Transformer output");
    return filledArray({1, count}, values.data(), values.size());
}

// Evaluates the velocity once for a latent and the scalars `s` and `t`, each wrapped as a {1, 1}
// array. The latent is not changed; applying the velocity is left to the caller.
std::vector<float> PocketTtsSynthesizer::runFlowDecoder(const Array& transformerOut,
                                                        const std::vector<float>& latent,
                                                        const Model& model, float s, float t) {
    constexpr std::size_t dim = PocketTtsConstants::latentDim;
    // Guards the copy of 32 floats below. A longer latent is accepted, and only its first 32
    // values are used.
    if (latent.size() < dim)
        processingFailed("Latent holds " + std::to_string(latent.size()) + " values, expected " +
                         std::to_string(dim));
    auto sArray = floatArray({1, 1});
    sArray->data<float>()[0] = s;
    auto tArray = floatArray({1, 1});
    tArray->data<float>()[0] = t;
    const auto output = predict(model, {{"transformer_out", transformerOut},
                                        {"latent", filledArray({1, static_cast<int>(dim)}, latent.data(), dim)},
                                        {"s", sArray},
                                        {"t", tArray}});
    // The model's one output, by its declared name when it declares one.
    const auto& declared = model->modelDescription().outputDescriptionsByName;
    const auto names = output->featureNames();
    Array velocity;
    if (!declared.empty()) velocity = outputArray(*output, declared.begin()->first);
    // Falls back on a feature the result actually holds when the model declares no output, or when
    // the declared one is absent or not an array.
    if (!velocity && !names.empty()) velocity = outputArray(*output, *names.begin());
    if (!velocity) processingFailed("Missing flow decoder velocity output");
    return firstValues(velocity, dim, "Flow decoder velocity");
}

// Maps each decoder state input to the output that holds its next value. After each frame
// runMimiDecoder walks this list, so an input left out would keep its initial value for the whole
// stream. Pairs with the same name on both sides are needed too, as their output is also copied
// back.
const std::vector<std::pair<std::string, std::string>>& PocketTtsSynthesizer::mimiStatePairs() {
    static const std::vector<std::pair<std::string, std::string>> pairs{
        {"upsample_partial", "var_82"},
        {"attn0_cache", "var_262"},
        {"attn0_offset", "var_840"},
        {"attn0_end_offset", "new_end_offset_1"},
        {"attn1_cache", "var_479"},
        {"attn1_offset", "var_843"},
        {"attn1_end_offset", "new_end_offset"},
        {"conv0_prev", "var_607"},
        {"conv0_first", "conv0_first"},
        {"convtr0_partial", "var_634"},
        {"res0_conv0_prev", "var_660"},
        {"res0_conv0_first", "res0_conv0_first"},
        {"res0_conv1_prev", "res0_conv1_prev"},
        {"res0_conv1_first", "res0_conv1_first"},
        {"convtr1_partial", "var_700"},
        {"res1_conv0_prev", "var_726"},
        {"res1_conv0_first", "res1_conv0_first"},
        {"res1_conv1_prev", "res1_conv1_prev"},
        {"res1_conv1_first", "res1_conv1_first"},
        {"convtr2_partial", "var_766"},
        {"res2_conv0_prev", "var_792"},
        {"res2_conv0_first", "res2_conv0_first"},
        {"res2_conv1_prev", "res2_conv1_prev"},
        {"res2_conv1_first", "res2_conv1_first"},
        {"conv_final_prev", "var_824"},
        {"conv_final_first", "conv_final_first"},
    };
    return pairs;
}

// Builds the decoder's starting state from the manifest, which gives a name, shape and byte count
// per entry, and from one .bin file per state. Unfit entries are handled in two ways: those that
// are malformed or that the decoder does not take are skipped, while a bad name, a shape the
// decoder refuses or a byte count that does not fit throws. Attention offsets still absent at the
// end are set to zero.
MimiDecoderState PocketTtsSynthesizer::loadMimiInitialState(const fs::path& repository,
                                                            const ml::MLModelDescription& decoder) {
    using Look = PocketTtsConstantsLoader::FileLook;
    constexpr auto manifestLimit = PocketTtsConstantsLoader::manifestMaxBytes;
    const auto constants = repository / "constants_bin";
    const auto manifestPath = constants / "manifest.json";
    // Looked at before it is opened: its size bounds what the parser holds.
    const auto manifestFile = PocketTtsConstantsLoader::look(manifestPath);
    if (manifestFile.type != Look::Type::regular)
        processingFailed(PocketTtsConstantsLoader::unusableFileSentence(
            manifestFile.type, "constants_bin/manifest.json"));
    if (manifestFile.size > manifestLimit)
        processingFailed("The PocketTTS manifest.json is too large: " +
                         std::to_string(manifestFile.size) + " bytes, more than the " +
                         std::to_string(manifestLimit) + " it may hold");
    velto::rt::Json manifest;
    try {
        manifest = velto::rt::json::parse(
            PocketTtsConstantsLoader::readFile(manifestPath, manifestLimit));
    } catch (const velto::rt::DecodingError& e) {
        // The parser's detail goes to the log, while the thrown error carries only a short
        // sentence.
        logger().error("manifest.json of the PocketTTS constants: " + e.description());
        processingFailed("The PocketTTS manifest.json is not JSON");
    }
    // The order matters: the member is looked up only once the manifest is known to be an object
    // that contains it.
    if (!manifest.is_object() || !manifest.contains("mimi_init_state") ||
        !manifest["mimi_init_state"].is_object())
        processingFailed("Failed to parse mimi_init_state from manifest.json");
    MimiDecoderState state;
    for (const auto& [name, entry] : manifest["mimi_init_state"].items()) {
        // The name becomes a file name inside the state folder, and nothing else.
        if (!isPlainFileName(name))
            processingFailed("Mimi state name " + quoted(name) + " is not a plain file name");
        // Skipped without a message. Of the states dropped here, only the four attention offsets
        // get a default further down.
        if (!entry.is_object() || !entry.contains("shape") || !entry["shape"].is_array() ||
            !entry.contains("bytes") || !entry["bytes"].is_number_integer())
            continue;
        ml::MLMultiArray::Shape shape;
        // The break below leaves only the inner loop; this flag carries the decision out to skip
        // the whole entry.
        bool integers = true;
        for (const auto& d : entry["shape"]) {
            if (!d.is_number_integer()) {
                integers = false;
                break;
            }
            shape.push_back(d.get<std::int64_t>());
        }
        if (!integers) continue;
        // The decoder's own input bounds the entry: nothing is allocated for a state it does not
        // take or in a shape it refuses. Where it leaves a dimension open, the file bounds it:
        // every value must then come from the file.
        const auto input = decoder.inputDescriptionsByName.find(name);
        if (input == decoder.inputDescriptionsByName.end() || !input->second.multiArrayConstraint) {
            logger().warning("Mimi state " + quoted(name) +
                             " is not an input of the decoder; left out");
            continue;
        }
        const auto& declared = input->second.multiArrayConstraint->shape;
        const auto count = elementCount(shape);
        // Testing `count` first also guarantees that the later uses of *count have a value.
        if (!count || !input->second.multiArrayConstraint->accepts(shape))
            processingFailed("Mimi state " + name + " has shape " +
                             ml::MLMultiArray::describe(shape) + " where the decoder takes " +
                             ml::MLMultiArray::describe(declared));
        const auto bytes = entry["bytes"].get<std::int64_t>();
        // A negative dimension in the decoder's declaration is one it leaves open.
        const bool open =
            std::any_of(declared.begin(), declared.end(), [](auto d) { return d < 0; });
        // Dividing by four avoids a product that could overflow. For 10 values in a fixed shape, 0
        // to 43 bytes pass, since 43 / 4 = 10, and 44 throw; with an open dimension only exactly
        // 40 pass.
        if (bytes < 0 || bytes / 4 > *count || (open && (bytes % 4 != 0 || bytes / 4 != *count)))
            processingFailed("Mimi state " + name + " declares " + std::to_string(bytes) +
                             " bytes for " + std::to_string(*count) + " values");
        const auto file = constants / "mimi_init_state" / (name + ".bin");
        // A state that declares zero bytes or has no elements needs no file, so none is looked
        // for.
        const bool fromFile = bytes >= 1 && *count > 0;
        if (fromFile) {
            // Named as it stands in the bundle, where the user can find it.
            const auto inBundle = "constants_bin/mimi_init_state/" + name + ".bin";
            const auto found = PocketTtsConstantsLoader::look(file);
            if (found.type != Look::Type::regular)
                processingFailed(PocketTtsConstantsLoader::unusableFileSentence(found.type, inBundle));
            const auto size = found.size;
            // A longer file is fine, as only the declared part is read. A shorter one is refused
            // before the array is allocated.
            if (size < static_cast<std::uintmax_t>(bytes))
                processingFailed("Mimi state file " + name + ".bin holds " + std::to_string(size) +
                                 " bytes, fewer than its " + std::to_string(bytes));
        }
        auto array = floatArray(shape);
        // Reads whole floats only: 43 declared bytes become 10 floats, or 40 bytes. The checks
        // above keep this within the array.
        if (fromFile)
            PocketTtsConstantsLoader::readPrefix(
                file, array->data<float>(), static_cast<std::size_t>(bytes / 4) * sizeof(float));
        state[name] = std::move(array);
    }
    // These offsets may be absent from the manifest or have been skipped above; one that was
    // loaded keeps its value.
    for (const char* name : {"attn0_offset", "attn0_end_offset", "attn1_offset", "attn1_end_offset"}) {
        if (state.count(name)) continue;
        auto zero = floatArray({1});
        zero->data<float>()[0] = 0.0f;
        state[name] = std::move(zero);
    }
    return state;
}

// Decodes one latent into one frame of 1,920 samples, 80 ms at 24,000 Hz, and advances `state`.
// Each frame builds on the state the previous one left, so a stream's latents must be decoded in
// order and with a state of its own.
std::vector<float> PocketTtsSynthesizer::runMimiDecoder(const std::vector<float>& latent,
                                                        MimiDecoderState& state, const Model& model) {
    constexpr std::size_t dim = PocketTtsConstants::latentDim;
    if (latent.size() < dim)
        processingFailed("Latent holds " + std::to_string(latent.size()) + " values, expected " +
                         std::to_string(dim));
    // A separate map, so that adding "latent" does not put it into the state.
    std::map<std::string, Array> inputs(state.begin(), state.end());
    inputs["latent"] = filledArray({1, static_cast<int>(dim)}, latent.data(), dim);
    const auto output = predict(model, inputs);
    const auto audio = outputArray(*output, "var_821");
    if (!audio) processingFailed("Missing Mimi audio output");
    // The samples are read before the state changes, so a missing or short audio output throws
    // with the state as it was.
    auto samples = readFloats(audio, PocketTtsConstants::samplesPerFrame);
    for (const auto& [input, outputName] : mimiStatePairs()) {
        auto value = outputArray(*output, outputName);
        // Thrown midway through the list, this leaves earlier entries already advanced, so the
        // stream cannot go on from this state.
        if (!value)
            processingFailed("Missing Mimi state output: " + outputName + " (for " + input + ")");
        state[input] = std::move(value);
    }
    return samples;
}

std::vector<float> PocketTtsSynthesizer::readFloats(const Array& array, int count) {
    // Also keeps a negative count away from the cast below, which would turn it into a huge size.
    if (count <= 0) return {};
    return firstValues(array, static_cast<std::size_t>(count), "Model output");
}

}  // namespace sonaro
